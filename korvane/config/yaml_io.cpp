#include "korvane/config/yaml_io.hpp"

#include "korvane/config/whole_match.hpp"
#include "korvane/utils/errors.hpp"
#include "korvane/utils/text.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <vector>

namespace korvane {
namespace {

using json = nlohmann::ordered_json;

// The implicit resolvers of YAML 1.1 readers (the forms PyYAML's safe loader accepts).
const WholeMatch& yaml11_bool() {
  static const WholeMatch re(
      "yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF");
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
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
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
    message +=
        " at line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
  }
  throw ValueError(message + ": " + what);
}

bool is_standard_tag(const std::string& tag, std::string_view name) {
  return tag == "tag:yaml.org,2002:" + std::string(name);
}

json tagged_scalar(const std::string& tag, const std::string& text, const YAML::Mark& mark,
                   std::string_view source) {
  if (tag == "?") {
    try {
      return resolve_plain_scalar(text);
    } catch (const ValueError& error) {
      fail(source, mark, error.what());
    }
  }
  if (tag == "!" || is_standard_tag(tag, "str")) return text;
  if (is_standard_tag(tag, "null")) return nullptr;
  if (is_standard_tag(tag, "bool") && matches(text, yaml11_bool())) {
    return resolve_plain_scalar(text);
  }
  if (is_standard_tag(tag, "int") && matches(text, yaml11_int())) {
    if (const auto value = yaml11_integer_value(text)) return *value;
    fail(source, mark, "integer out of range: " + text);
  }
  if (is_standard_tag(tag, "float")) {
    if (matches(text, yaml11_float())) return yaml11_real_value(text);
    if (matches(text, yaml11_int())) {
      if (const auto value = yaml11_integer_value(text)) return static_cast<double>(*value);
    }
  }
  fail(source, mark, "cannot read '" + text + "' with tag " + tag);
}

// Collections may carry no tag but their own standard one: anything else would ask the reader to
// build an application object.
void check_collection_tag(const std::string& tag, std::string_view standard_name,
                          const YAML::Mark& mark, std::string_view source) {
  if (tag.empty() || tag == "?" || tag == "!" || is_standard_tag(tag, standard_name)) return;
  fail(source, mark, "cannot read a " + std::string(standard_name) + " with tag " + tag);
}

// A configuration is three levels deep and holds a few hundred values; these bounds only stop
// hostile files from exhausting the stack, the memory or the time of the reader.
constexpr std::size_t MAX_DEPTH = 64;
constexpr std::size_t MAX_VALUES = 1'000'000;

// Builds the plain data of one document from the parser's events, without recursion. An alias
// is expanded as a copy, and every value it copies counts against MAX_VALUES, so an alias bomb
// ends in an error; an alias to a node that is not complete yet (a cycle) is refused. Each
// mapping indexes its keys, so a large mapping builds in linear time; a repeated key keeps its
// first place and takes the last value. A second document is refused as it begins: at a stray
// ',' the parser would otherwise report empty documents without end.
class PlainDocumentBuilder final : public YAML::EventHandler {
 public:
  PlainDocumentBuilder(std::string_view text, std::string_view source)
      : _text(text), _source(source) {}

  json take() { return std::move(_document); }

  void OnDocumentStart(const YAML::Mark& mark) override {
    if (++_documents == 1) return;
    const bool stray_comma = mark.pos >= 0 && static_cast<std::size_t>(mark.pos) < _text.size() &&
                             _text[static_cast<std::size_t>(mark.pos)] == ',';
    fail(_source, mark, stray_comma ? "unexpected ','" : "expected a single document");
  }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    count(1, mark);
    if (anchor) _anchors[anchor] = Anchored{nullptr, "null", 1, true};
    add(nullptr, mark, "null");
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    count(1, mark);
    auto plain = tagged_scalar(tag, value, mark, _source);
    if (anchor) _anchors[anchor] = Anchored{plain, value, 1, true};
    add(std::move(plain), mark, value);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    const auto found = _anchors.find(anchor);
    if (found == _anchors.end() || !found->second.complete) {
      fail(_source, mark, "an alias may not refer to a node that contains it");
    }
    count(found->second.values, mark);
    add(found->second.value, mark, found->second.key_text);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    check_collection_tag(tag, "seq", mark, _source);
    open(json::array(), mark, anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    check_collection_tag(tag, "map", mark, _source);
    open(json::object(), mark, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Collection {
    json value;
    YAML::Mark mark;
    YAML::anchor_t anchor;
    std::size_t values_before;
    std::optional<std::string> key;  // a mapping's key that waits for its value
    std::unordered_map<std::string, std::size_t> positions;  // a mapping's keys
  };
  struct Anchored {
    json value;
    std::optional<std::string> key_text;  // a scalar's own text, for an alias used as a key
    std::size_t values = 0;
    bool complete = false;
  };

  void count(std::size_t values, const YAML::Mark& mark) {
    _values += values;
    if (_values > MAX_VALUES) {
      fail(_source, mark, "more than " + std::to_string(MAX_VALUES) + " values (aliases expanded)");
    }
  }

  void open(json empty, const YAML::Mark& mark, YAML::anchor_t anchor) {
    if (awaits_key()) fail(_source, mark, "a mapping key must be a scalar");
    if (_stack.size() == MAX_DEPTH) {
      fail(_source, mark, "nested deeper than " + std::to_string(MAX_DEPTH) + " levels");
    }
    count(1, mark);
    if (anchor) _anchors[anchor] = Anchored{};
    _stack.push_back(Collection{std::move(empty), mark, anchor, _values - 1, std::nullopt, {}});
  }

  void close() {
    auto done = std::move(_stack.back());
    _stack.pop_back();
    if (done.anchor) {
      _anchors[done.anchor] =
          Anchored{done.value, std::nullopt, _values - done.values_before, true};
    }
    add(std::move(done.value), done.mark, std::nullopt);
  }

  bool awaits_key() const {
    return !_stack.empty() && _stack.back().value.is_object() && !_stack.back().key;
  }

  void add(json value, const YAML::Mark& mark, const std::optional<std::string>& key_text) {
    if (_stack.empty()) {
      _document = std::move(value);
      return;
    }
    auto& top = _stack.back();
    if (top.value.is_array()) {
      top.value.push_back(std::move(value));
    } else if (!top.key) {
      if (!key_text) fail(_source, mark, "a mapping key must be a scalar");
      top.key = *key_text;
    } else {
      auto& mapping = top.value.get_ref<json::object_t&>();
      const auto [at, is_new] = top.positions.try_emplace(*top.key, mapping.size());
      if (is_new) {
        mapping.emplace_back(std::move(*top.key), std::move(value));
      } else {
        (mapping.begin() + static_cast<std::ptrdiff_t>(at->second))->second = std::move(value);
      }
      top.key.reset();
    }
  }

  std::string_view _text;
  std::string_view _source;
  int _documents = 0;
  std::size_t _values = 0;
  std::vector<Collection> _stack;
  std::unordered_map<YAML::anchor_t, Anchored> _anchors;
  json _document;
};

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
    return text[0] == 'y' || text[0] == 'Y' || text[0] == 't' || text[0] == 'T' || text == "on" ||
           text == "On" || text == "ON";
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
  std::istringstream stream{std::string(text)};
  YAML::Parser parser(stream);
  PlainDocumentBuilder builder(text, source);
  try {
    // The second call only looks for a second document, which the builder refuses as it begins.
    if (parser.HandleNextDocument(builder)) parser.HandleNextDocument(builder);
  } catch (const YAML::Exception& error) {
    fail(source, error.mark, error.msg);
  }
  return builder.take();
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
