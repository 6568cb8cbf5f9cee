/*
 * Reads, layers, overrides and writes the sensor configuration, converting between records,
 * configuration trees and plain mappings. merge_configs and apply_overrides both turn the record
 * into a tree, change the tree and turn it back into a record. load_config calls merge_configs
 * once per layer: preset, then file, then override mapping. save_yaml_config takes the record
 * through tree and mapping, strips `_target_` keys and emits YAML. Override text is typed by
 * override_value, which uses read_real as its number reader.
 */
#include "korvane/config/loader.hpp"

#include "korvane/config/config_tree.hpp"
#include "korvane/config/robots.hpp"
#include "korvane/config/whole_match.hpp"
#include "korvane/config/yaml_io.hpp"
#include "korvane/utils/errors.hpp"
#include "korvane/utils/files.hpp"
#include "korvane/utils/log.hpp"
#include "korvane/utils/text.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Its value, when set and not empty, is searched before every fixed path.
constexpr const char* CONFIG_ENV_VAR = "KORVANE_CONFIG";

// A copy without the `_target_` keys, at every depth.
json clean_dict(const json& value) {
  if (value.is_object()) {
    json cleaned = json::object();
    for (const auto& [key, element] : value.items()) {
      // Objects and arrays are rebuilt element by element, so a `_target_` nested inside a list is
      // dropped too.
      if (key != "_target_") cleaned[key] = clean_dict(element);
    }
    return cleaned;
  }
  if (value.is_array()) {
    json cleaned = json::array();
    for (const auto& element : value) cleaned.push_back(clean_dict(element));
    return cleaned;
  }
  return value;
}

// A real number as a number reader of the command line reads it: optional sign, white space
// around, underscores between digits, nan, inf and infinity in any case.
std::optional<double> read_real(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return std::nullopt;
  // Trims both ends, e.g. "  -1.5 " has first 2 and last 5, leaving the four characters "-1.5".
  text = text.substr(first, text.find_last_not_of(space) - first + 1);

  double sign = 1.0;
  // Only one sign is taken; a second sign, or a lone "+" that leaves nothing, fails the decimal
  // pattern below.
  if (text.front() == '+' || text.front() == '-') {
    if (text.front() == '-') sign = -1.0;
    text.remove_prefix(1);
  }
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // NaN takes no sign: "-nan" also gives a quiet NaN.
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (lower == "inf" || lower == "infinity") return sign * std::numeric_limits<double>::infinity();

  // Single underscores may sit between digits; "1_000.5e3", "1." and ".5" match, while "1__0",
  // "_1", "1_", "." and hex do not.
  static const WholeMatch decimal(
      "([0-9](_?[0-9])*(\\.([0-9](_?[0-9])*)?)?|\\.[0-9](_?[0-9])*)"
      "([eE][-+]?[0-9](_?[0-9])*)?");
  if (!decimal(lower)) return std::nullopt;
  // from_chars takes no underscores, and the pattern has already placed them.
  std::erase(lower, '_');
  double value = 0;
  // The sign was removed above because from_chars rejects a leading '+', so it is applied by
  // multiplication at each return.
  const auto [end, error] = std::from_chars(lower.data(), lower.data() + lower.size(), value);
  if (error == std::errc::result_out_of_range) {
    // Too large gives infinity, too small zero.
    const auto exponent = lower.find('e');
    // Only the exponent's sign is looked at: "1e400" gives infinity and "-1e-400" gives -0.0.
    const bool tiny = exponent != std::string::npos && lower[exponent + 1] == '-';
    return sign * (tiny ? 0.0 : std::numeric_limits<double>::infinity());
  }
  return sign * value;
}

// The value of an override expression: a boolean, an integer (digits only), a real number, or the
// text unchanged; the first rule that matches decides.
json override_value(const std::string& text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Any letter case, so "TRUE" is a boolean; "yes" and "on" are not, and end up as text.
  if (lower == "true" || lower == "false") return lower == "true";
  // No sign is allowed, so "5" stays an integer but "-5" goes to read_real and becomes the real
  // -5.0.
  const bool digits_only =
      !text.empty() &&
      std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
  if (digits_only) {
    std::int64_t integer = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), integer);
    if (error == std::errc()) return integer;
    // A digits-only text always fits the decimal pattern, so read_real has a value;
    // "99999999999999999999" becomes 1e20.
    return *read_real(text);  // beyond 64 bits: kept as the real number it is closest to
  }
  // "1_000" gives 1000.0, "inf" gives infinity, and anything read_real rejects, such as "abc",
  // stays text with its case kept.
  if (const auto real = read_real(text)) return *real;
  return text;
}

// A converted override value as the log shows it.
std::string value_text(const json& value) {
  // Strings are shown without quotes; integers fall through to dump.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return std::string(format_bool(value.get<bool>()));
  if (value.is_number_float()) return format_real(value.get<double>());
  return value.dump();
}

}  // namespace

nlohmann::ordered_json load_yaml_config(const std::filesystem::path& config_path) {
  std::error_code error;
  // The error_code form keeps an access failure apart from absence: the former becomes an OSError,
  // the latter FileNotFoundError.
  const bool exists = fs::exists(config_path, error);
  if (error) raise_os_error(error.value(), config_path);
  if (!exists) throw FileNotFoundError("Configuration file not found: " + config_path.string());
  auto document = parse_yaml(read_text_file(config_path), config_path.string());
  // An empty file parses to null; callers then get a mapping to merge.
  if (document.is_null()) return json::object();
  return document;
}

void save_yaml_config(const RobotSensorsConfig& config, const std::filesystem::path& output_path) {
  // Record to tree to mapping, then `_target_` keys are removed before the YAML text is made.
  const auto text = emit_yaml(clean_dict(config_tree_to_mapping(config_tree_from_record(config))));
  // A bare file name has no parent, so no folder is created.
  if (output_path.has_parent_path()) {
    std::error_code error;
    fs::create_directories(output_path.parent_path(), error);
    if (error) raise_os_error(error.value(), output_path.parent_path());
  }
  replace_file(output_path, text);
  log::info("Configuration saved to: {}", output_path.string());
}

RobotSensorsConfig merge_configs(const RobotSensorsConfig& base_config,
                                 const nlohmann::ordered_json& yaml_config) {
  return config_tree_to_record(merge_config_trees(config_tree_from_record(base_config),
                                                  config_tree_from_mapping(yaml_config)));
}

RobotSensorsConfig load_config(const std::optional<std::string>& robot_model,
                               const std::optional<std::filesystem::path>& config_file,
                               const std::optional<nlohmann::ordered_json>& overrides) {
  // An empty model string counts as no model and gives the empty configuration.
  auto config =
      robot_model && !robot_model->empty() ? get_robot_config(*robot_model) : RobotSensorsConfig{};
  if (config_file) config = merge_configs(config, load_yaml_config(*config_file));
  // Applied after the file, so a value named in both comes from the overrides.
  if (overrides && !overrides->empty()) config = merge_configs(config, *overrides);
  return config;
}

RobotSensorsConfig apply_overrides(const RobotSensorsConfig& config,
                                   const std::vector<std::string>& overrides) {
  // One tree serves every expression; the record is rebuilt once at the end.
  auto tree = config_tree_from_record(config);
  for (const auto& expression : overrides) {
    try {
      // Split at the first '=', so "a.b=x=y" sets key "a.b" to the text "x=y".
      const auto equals = expression.find('=');
      if (equals == std::string::npos) {
        log::warning("Invalid override format: {}", expression);
        continue;
      }
      // Neither part is trimmed: "a = 1" uses key "a " and value " 1", which read_real trims to
      // the real 1.0.
      const auto key = expression.substr(0, equals);
      const auto value = override_value(expression.substr(equals + 1));
      update_config_tree(tree, key, value);
      log::info("Applied override: {} = {}", key, value_text(value));
    } catch (const std::exception& error) {
      log::warning("Failed to apply override '{}': {}", expression, error.what());
    }
  }
  return config_tree_to_record(tree);
}

std::vector<std::filesystem::path> get_default_config_paths() {
  // The throwing overload: a current folder that cannot be determined raises
  // std::filesystem::filesystem_error.
  const auto here = fs::current_path();
  std::vector<fs::path> paths = {
      here / "korvane.yaml",
      here / "config.yaml",
      home_folder() / ".pellmor" / "sensors" / "config.yaml",
      "/etc/pellmor/sensors/config.yaml",
  };
  // An empty value would name the current folder, which always exists and is no file.
  if (const char* variable = std::getenv(CONFIG_ENV_VAR);
      variable != nullptr && *variable != '\0') {
    // Put at the front, so it is tried first.
    paths.insert(paths.begin(), variable);
  }
  return paths;
}

std::optional<std::filesystem::path> find_config_file() {
  for (const auto& path : get_default_config_paths()) {
    std::error_code error;
    // With an error_code, a path that cannot be checked counts as absent and the search moves on.
    if (fs::exists(path, error)) {
      log::info("Found configuration file: {}", path.string());
      return path;
    }
  }
  return std::nullopt;
}

}  // namespace korvane
