/*
 * Reads which robot this is from the environment on every call and caches nothing. get_robot_name
 * returns ROBOT_NAME or "robot". get_robot_model prefers a non-empty ROBOT_MODEL. Otherwise it
 * checks ROBOT_NAME with match_robot_name, looks up the first two characters of the 12-character
 * id in robot_model_abb_mapping, and joins that family with the name's version suffix, or with "1"
 * when there is none. get_robot_model_or_default puts the caller's default in place of a missing
 * model.
 */
#include "korvane/utils/os_utils.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <map>

#include "korvane/utils/log.hpp"

namespace korvane {
namespace {

// Model families by the first two characters of the robot identifier; case matters.
const std::map<std::string, std::string, std::less<>> robot_model_abb_mapping = {
    {"tq", "tovi"},
};

constexpr std::string_view NAME_PREFIX = "rz/";
constexpr std::size_t ROBOT_ID_LENGTH = 12;

// Returning nullopt tells an unset variable apart from an empty one, and callers treat the two
// differently.
std::optional<std::string> environment(std::string_view variable) {
  const char* value = std::getenv(std::string(variable).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Tests ASCII ranges only, whatever the C locale is.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// One or more decimal digits of any script (Unicode category Nd), as a name's suffix may carry.
bool is_decimal_digits(std::string_view text) {
  if (text.empty()) return false;
  std::int32_t offset = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (offset < length) {
    UChar32 code_point = 0;
    // U8_NEXT moves offset past one code point and yields a negative value for an ill-formed
    // sequence, which then counts as a non-digit.
    U8_NEXT(text.data(), offset, length, code_point);
    if (code_point < 0 || u_charType(code_point) != U_DECIMAL_DIGIT_NUMBER) return false;
  }
  return true;
}

struct RobotNameParts {
  std::string robot_id;
  std::optional<std::string> version_suffix;
};

// Matches "rz/<12 ASCII letters or digits>" with an optional "-<digits>" or "-rc<digits>"
// suffix, against the whole name; one line feed may end the name.
std::optional<RobotNameParts> match_robot_name(std::string_view name) {
  if (!name.empty() && name.back() == '\n') name.remove_suffix(1);
  if (!name.starts_with(NAME_PREFIX)) return std::nullopt;
  name.remove_prefix(NAME_PREFIX.size());
  // Example: "rz/tq0123456789-3" leaves "tq0123456789-3" here, giving id "tq0123456789" and rest
  // "-3".
  if (name.size() < ROBOT_ID_LENGTH) return std::nullopt;
  for (char c : name.substr(0, ROBOT_ID_LENGTH)) {
    if (!is_ascii_alnum(c)) return std::nullopt;
  }
  RobotNameParts parts{std::string(name.substr(0, ROBOT_ID_LENGTH)), std::nullopt};
  std::string_view rest = name.substr(ROBOT_ID_LENGTH);
  if (rest.empty()) return parts;
  if (rest.front() != '-') return std::nullopt;
  rest.remove_prefix(1);
  // The "rc" is skipped only for the digit check, so "-rc" with no digits after it fails.
  const std::string_view digits = rest.starts_with("rc") ? rest.substr(2) : rest;
  if (!is_decimal_digits(digits)) return std::nullopt;
  // The suffix is taken from rest, so it keeps any "rc": "-rc2" stores "rc2".
  parts.version_suffix = std::string(rest);
  return parts;
}

}  // namespace

// A set but empty ROBOT_NAME yields "", not "robot".
std::string get_robot_name() { return environment(ROBOT_NAME_ENV_VAR).value_or("robot"); }

std::optional<std::string> get_robot_model() {
  const auto model = environment(ROBOT_MODEL_ENV_VAR);
  if (model && !model->empty()) return model;

  const auto name = environment(ROBOT_NAME_ENV_VAR);
  if (!name || name->empty()) {
    log::debug("Neither ROBOT_MODEL nor ROBOT_NAME env vars are set");
    return std::nullopt;
  }
  const auto parts = match_robot_name(*name);
  if (!parts) {
    log::warning("Robot name format not recognized: {}", *name);
    return std::nullopt;
  }
  // The matched id always has 12 characters, so both characters exist.
  const std::string robot_model_abb = parts->robot_id.substr(0, 2);
  const auto family = robot_model_abb_mapping.find(robot_model_abb);
  if (family == robot_model_abb_mapping.end()) {
    log::warning("Unknown robot model abbreviation: {}", robot_model_abb);
    return std::nullopt;
  }
  // Example: "rz/tq0123456789-rc2" derives "tovi-rc2", and "rz/tq0123456789" derives "tovi-1".
  const std::string derived = family->second + "-" + parts->version_suffix.value_or("1");
  log::debug("Derived robot model: {} from robot name: {}", derived, *name);
  return derived;
}

std::string get_robot_model_or_default(const std::string& default_model) {
  if (auto model = get_robot_model()) return *model;
  log::info("Using default robot model: {}", default_model);
  return default_model;
}

}  // namespace korvane
