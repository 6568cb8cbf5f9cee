#include "korvane/config/yaml_io.hpp"

#include "korvane/config/whole_match.hpp"
#include "korvane/utils/errors.hpp"
#include "korvane/utils/text.hpp"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace korvane {
namespace {

using json = nlohmann::ordered_json;

// The implicit resolvers of YAML 1.1 readers (the forms PyYAML's safe loader accepts).
const WholeMatch& yaml11_bool() {
  static const WholeMatch re("yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF");
  return re;
}
// The empty text is null as well; resolve_plain_scalar tests it apart.
const WholeMatch& yaml11_null() {
  static const WholeMatch re("~|null|Null|NULL");
  return re;
}
const WholeMatch& yaml11_int() {
  static const WholeMatch re(
      "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+"
      "|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+");
  return re;
}
const WholeMatch& yaml11_float() {
  static const WholeMatch re(
      "[-+]?([0-9][0-9_]*)\\.[0-9_]*([eE][-+][0-9]+)?|\\.[0-9][0-9_]*([eE][-+][0-9]+)?"
      "|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)");
  return re;
}
// Plain scalars that some reader takes for something other than a text; the writer quotes them.
// (The brackets hold a space and a real tab: a POSIX bracket takes a backslash literally.)
const WholeMatch& other_readers_non_text() {
  static const WholeMatch re(
      // YAML 1.1 one-letter booleans, timestamps, merge and value keys.
      "[yYnN]|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}(([Tt]|[ \t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*)?"
      "([ \t]*(Z|[-+][0-9]{1,2}(:[0-9]{2})?))?)?|<<|="
      // YAML 1.2 core schema numbers.
      "|[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?0o[0-7]+|[-+]?0x[0-9a-fA-F]+"
      "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)");
  return re;
}

bool matches(std::string_view text, const WholeMatch& re) { return re(text); }

std::string without_underscores(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != '_') clean += c;
  }
  return clean;
}

// Splits off a leading sign: -1 or +1.
int take_sign(std::string& text) {
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    const int sign = text[0] == '-' ? -1 : 1;
    text.erase(0, 1);
    return sign;
  }
  return 1;
}

std::vector<std::string> split_colons(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto colon = text.find(':', start);
    parts.push_back(text.substr(start, colon - start));
    if (colon == std::string::npos) return parts;
    start = colon + 1;
  }
}

std::optional<std::int64_t> parse_in_base(std::string_view digits, int base) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

// A text that matched the YAML 1.1 integer form, as its value.
std::optional<std::int64_t> yaml11_integer_value(std::string_view text) {
  auto digits = without_underscores(text);
  const int sign = take_sign(digits);
  std::optional<std::int64_t> magnitude;
  if (digits.starts_with("0b")) {
    magnitude = parse_in_base(std::string_view(digits).substr(2), 2);
  } else if (digits.starts_with("0x")) {
    magnitude = parse_in_base(std::string_view(digits).substr(2), 16);
  } else if (digits.find(':') != std::string::npos) {
    std::int64_t value = 0;
    for (const auto& part : split_colons(digits)) {
      const auto number = parse_in_base(part, 10);
      if (!number || value > (std::numeric_limits<std::int64_t>::max() - *number) / 60) {
        return std::nullopt;
      }
      value = value * 60 + *number;
    }
    magnitude = value;
  } else if (digits.size() > 1 && digits[0] == '0') {
    magnitude = parse_in_base(std::string_view(digits).substr(1), 8);
  } else {
    magnitude = parse_in_base(digits, 10);
  }
  if (!magnitude) return std::nullopt;
  return sign * *magnitude;
}

// A decimal text (digits, a point, an optional exponent) beyond the range of a real number:
// infinity when it is too large, 0 when too small, as YAML readers give.
double out_of_range_value(std::string_view text) {
  const auto e_at = text.find('e');
  long long exponent = 0;
  if (e_at != std::string_view::npos) {
    auto digits = text.substr(e_at + 1);
    const bool negative = digits.starts_with('-');
    if (negative || digits.starts_with('+')) digits.remove_prefix(1);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), exponent).ec != std::errc()) {
      exponent = std::numeric_limits<long long>::max() / 2;
    }
    if (negative) exponent = -exponent;
  }
  const auto mantissa = text.substr(0, e_at);
  const auto point = mantissa.find('.');
  const auto whole = mantissa.substr(0, point);
  // The power of ten just above the first significant digit (the text is not zero).
  long long position = 0;
  if (const auto first = whole.find_first_not_of('0'); first != std::string_view::npos) {
    position = static_cast<long long>(whole.size() - first);
  } else if (point != std::string_view::npos) {
    position = -static_cast<long long>(mantissa.substr(point + 1).find_first_not_of('0'));
  }
  return position + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

// A text that matched the YAML 1.1 real-number form, as its value.
double yaml11_real_value(std::string_view text) {
  auto digits = without_underscores(text);
  const int sign = take_sign(digits);
  for (auto& c : digits) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (digits == ".inf") return sign * std::numeric_limits<double>::infinity();
  if (digits == ".nan") return std::numeric_limits<double>::quiet_NaN();
  double value = 0;
  if (digits.find(':') != std::string::npos) {
    for (const auto& part : split_colons(digits)) value = value * 60 + parse_real(part).value_or(0);
  } else {
    // "1." and ".5" are valid here; from_chars reads both.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc::result_out_of_range) {
      value = out_of_range_value(digits);
    } else if (error != std::errc() || end != digits.data() + digits.size()) {
      value = std::numeric_limits<double>::quiet_NaN();
    }
  }
  return sign * value;
}

[[noreturn]] void fail(std::string_view source, const YAML::Mark& mark, const std::string& what) {
  std::string message = "Invalid YAML in " + std::string(source);
  if (!mark.is_null()) {
    message += " at line " + std::to_string(mark.line + 1) + ", column " +
               std::to_string(mark.column + 1);
  }
  throw ValueError(message + ": " + what);
}

bool has_standard_tag(const YAML::Node& node, std::string_view name) {
  return node.Tag() == "tag:yaml.org,2002:" + std::string(name);
}

json tagged_scalar(const YAML::Node& node, std::string_view source) {
  const auto& tag = node.Tag();
  const auto& text = node.Scalar();
  if (tag == "?") {
    try {
      return resolve_plain_scalar(text);
    } catch (const ValueError& error) {
      fail(source, node.Mark(), error.what());
    }
  }
  if (tag == "!" || has_standard_tag(node, "str")) return text;
  if (has_standard_tag(node, "null")) return nullptr;
  if (has_standard_tag(node, "bool") && matches(text, yaml11_bool())) {
    return resolve_plain_scalar(text);
  }
  if (has_standard_tag(node, "int") && matches(text, yaml11_int())) {
    if (const auto value = yaml11_integer_value(text)) return *value;
    fail(source, node.Mark(), "integer out of range: " + text);
  }
  if (has_standard_tag(node, "float")) {
    if (matches(text, yaml11_float())) return yaml11_real_value(text);
    if (matches(text, yaml11_int())) {
      if (const auto value = yaml11_integer_value(text)) return static_cast<double>(*value);
    }
  }
  fail(source, node.Mark(), "cannot read '" + text + "' with tag " + tag);
}

// Collections may carry no tag but their own standard one: anything else would ask the reader to
// build an application object.
void check_collection_tag(const YAML::Node& node, std::string_view standard_name,
                          std::string_view source) {
  const auto& tag = node.Tag();
  if (tag.empty() || tag == "?" || tag == "!" || has_standard_tag(node, standard_name)) return;
  fail(source, node.Mark(), "cannot read a " + std::string(standard_name) + " with tag " + tag);
}

json to_plain(const YAML::Node& node, std::string_view source) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      return tagged_scalar(node, source);
    case YAML::NodeType::Sequence: {
      check_collection_tag(node, "seq", source);
      json list = json::array();
      for (const auto& element : node) list.push_back(to_plain(element, source));
      return list;
    }
    case YAML::NodeType::Map: {
      check_collection_tag(node, "map", source);
      json mapping = json::object();
      for (const auto& entry : node) {
        if (entry.first.IsNull()) {
          mapping["null"] = to_plain(entry.second, source);
        } else if (entry.first.IsScalar()) {
          mapping[entry.first.Scalar()] = to_plain(entry.second, source);
        } else {
          fail(source, entry.first.Mark(), "a mapping key must be a scalar");
        }
      }
      return mapping;
    }
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
  }
  return nullptr;
}

// Reals keep a fraction, and the forms YAML readers know: 30.0, 1.0e+16, .nan, -.inf.
std::string yaml_real(double value) {
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value > 0 ? ".inf" : "-.inf";
  auto text = format_real(value);
  if (text.find('.') == std::string::npos) text.insert(text.find('e'), ".0");
  return text;
}

// Whether every YAML reader reads `text`, written plain, back as that text.
bool reads_back_as_text(const std::string& text) {
  try {
    if (!resolve_plain_scalar(text).is_string()) return false;
  } catch (const ValueError&) {
    return false;  // an integer too long for 64 bits is still an integer
  }
  return !matches(text, other_readers_non_text());
}

void emit_text(YAML::Emitter& out, const std::string& text) {
  if (!reads_back_as_text(text)) {
    out << YAML::DoubleQuoted;
  }
  out << text;
}

void emit(YAML::Emitter& out, const json& value) {
  switch (value.type()) {
    case json::value_t::object:
      out << YAML::BeginMap;
      for (const auto& [key, element] : value.items()) {
        out << YAML::Key;
        emit_text(out, key);
        out << YAML::Value;
        emit(out, element);
      }
      out << YAML::EndMap;
      break;
    case json::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& element : value) emit(out, element);
      out << YAML::EndSeq;
      break;
    case json::value_t::string:
      emit_text(out, value.get<std::string>());
      break;
    case json::value_t::boolean:
      out << value.get<bool>();
      break;
    case json::value_t::number_integer:
      out << value.get<std::int64_t>();
      break;
    case json::value_t::number_unsigned:
      out << value.get<std::uint64_t>();
      break;
    case json::value_t::number_float:
      out << yaml_real(value.get<double>());
      break;
    default:
      out << YAML::Null;
      break;
  }
}

}  // namespace

json resolve_plain_scalar(std::string_view text) {
  if (matches(text, yaml11_bool())) {
    return text[0] == 'y' || text[0] == 'Y' || text[0] == 't' || text[0] == 'T' ||
           text == "on" || text == "On" || text == "ON";
  }
  if (text.empty() || matches(text, yaml11_null())) return nullptr;
  if (matches(text, yaml11_float())) return yaml11_real_value(text);
  if (matches(text, yaml11_int())) {
    if (const auto value = yaml11_integer_value(text)) return *value;
    throw ValueError("integer out of range: " + std::string(text));
  }
  return std::string(text);
}

json parse_yaml(std::string_view text, std::string_view source) {
  std::vector<YAML::Node> documents;
  try {
    documents = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& error) {
    fail(source, error.mark, error.msg);
  }
  if (documents.empty()) return nullptr;
  if (documents.size() > 1) {
    fail(source, documents[1].Mark(), "expected a single document, found " +
                                          std::to_string(documents.size()));
  }
  return to_plain(documents[0], source);
}

std::string emit_yaml(const json& data) {
  YAML::Emitter out;
  out.SetNullFormat(YAML::LowerNull);
  out.SetBoolFormat(YAML::TrueFalseBool);
  emit(out, data);
  if (!out.good()) throw ValueError("Cannot write YAML: " + out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

}  // namespace korvane
