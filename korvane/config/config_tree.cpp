/*
 * Implements the configuration tree by walking each record kind's RecordSchema. record_to_mapping
 * turns a typed record into an ordered mapping, and merge_mapping and update_record lay JSON
 * values onto a typed record field by field. Every field assignment goes through assign, which
 * branches on the member's C++ type and rejects mismatches with describe-formatted messages.
 * Sensor slots recurse into their group kind's schema and build the group from defaults when it is
 * absent. The public functions work on a copy of the root, never on the caller's tree.
 */
#include "korvane/config/config_tree.hpp"

#include "korvane/utils/errors.hpp"
#include "korvane/utils/text.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace korvane {
namespace {

using json = nlohmann::ordered_json;

// Builds the dotted key shown in errors: ("", "lidar") gives "lidar", and ("lidar", "rate") gives
// "lidar.rate".
std::string join_key(std::string_view path, std::string_view name) {
  std::string key(path);
  if (!key.empty()) key += '.';
  key += name;
  return key;
}

// A value as an error message shows it: texts quoted, booleans True/False, reals with a fraction.
std::string describe(const json& value) {
  if (value.is_string()) return "'" + value.get<std::string>() + "'";
  if (value.is_boolean()) return std::string(format_bool(value.get<bool>()));
  if (value.is_number_float()) return format_real(value.get<double>());
  // Anything else is shown in compact JSON form, with invalid bytes replaced, so building an error
  // message for such a value cannot itself throw.
  return value.dump(-1, ' ', false,
                    json::error_handler_t::replace);  // a file may hold bytes that are no UTF-8
}

// What a field of type T holds, as error messages name it.
template <class T>
std::string expected_value() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "a text";
  } else if constexpr (std::is_same_v<T, int>) {
    return "an integer";
  } else if constexpr (std::is_same_v<T, double>) {
    return "a real number";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "a boolean";
  } else if constexpr (std::is_same_v<T, std::optional<int>>) {
    return "an integer or null";
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return "a text or null";
  } else {
    // Any other field type fails to compile here, so a new member type in FieldMember needs its
    // own branch.
    static_assert(is_sensor_slot<T>::value);
    return "a mapping of " + std::string(RecordSchema<typename T::value_type>::name) +
           " fields or null";
  }
}

template <class T>
[[noreturn]] void reject(const json& value, std::string_view key) {
  throw ValueError("Value " + describe(value) + " is not " + expected_value<T>() + " for key " +
                   std::string(key));
}

// A whole number that an int cannot hold is the right kind of value, only too large or small.
bool is_whole_number(const json& value) {
  // Integers, signed or unsigned, count as whole even when an int cannot hold them. Reals count
  // only when finite and without a fraction, so 1e12 is whole but 1.5 and infinity are not.
  if (value.is_number_integer()) return true;
  if (!value.is_number_float()) return false;
  const auto number = value.get<double>();
  return std::isfinite(number) && number == std::trunc(number);
}

template <class T>
[[noreturn]] void reject_integer(const json& value, std::string_view key) {
  // A non-whole value gets the type message. A whole one only failed the int range: 3000000000 for
  // width is "out of range", while 2.5 is "not an integer".
  if (!is_whole_number(value)) reject<T>(value, key);
  throw ValueError("Value " + describe(value) + " is out of range for key " + std::string(key));
}

// Integers, and reals with no fractional part, that fit an int.
std::optional<int> as_integer(const json& value) {
  constexpr auto low = std::numeric_limits<int>::min();
  constexpr auto high = std::numeric_limits<int>::max();
  // Unsigned is tested first because nlohmann also counts unsigned numbers as integers, and a
  // value above the int64 maximum would wrap if read as int64.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(high)) return std::nullopt;
    return static_cast<int>(number);
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < low || number > high) return std::nullopt;
    return static_cast<int>(number);
  }
  if (value.is_number_float()) {
    const auto number = value.get<double>();
    // The range is checked in double before casting, because casting an out-of-range double to int
    // is undefined. 7.0 gives 7; 7.5 and NaN give nullopt.
    if (!std::isfinite(number) || number != std::trunc(number) || number < low || number > high) {
      return std::nullopt;
    }
    return static_cast<int>(number);
  }
  return std::nullopt;
}

template <class Record>
const Field<Record>& field_named(std::string_view name, std::string_view full_key) {
  for (const auto& field : RecordSchema<Record>::fields) {
    if (field.name == name) return field;
  }
  // Unknown keys are never skipped: a misspelt key stops the merge or update with this KeyError.
  throw KeyError("Key '" + std::string(name) + "' is not a field of " +
                 std::string(RecordSchema<Record>::name) + " (full key: " + std::string(full_key) +
                 ")");
}

// Declared ahead because assign and merge_mapping call each other for nested sensor groups.
template <class Record>
void merge_mapping(Record& record, const json& mapping, std::string_view path);

template <class T>
void assign(T& target, const json& value, std::string_view key) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) reject<T>(value, key);
    target = value.get<std::string>();
  } else if constexpr (std::is_same_v<T, int>) {
    const auto number = as_integer(value);
    // Reals without a fraction are accepted, so 640.0 for width stores 640.
    if (!number) reject_integer<T>(value, key);
    target = *number;
  } else if constexpr (std::is_same_v<T, double>) {
    // Any number is accepted, so 30 for fps becomes 30.0. Booleans are no number here, so true is
    // rejected.
    if (!value.is_number()) reject<T>(value, key);
    target = value.get<double>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) reject<T>(value, key);
    target = value.get<bool>();
  } else if constexpr (std::is_same_v<T, std::optional<int>>) {
    if (value.is_null()) {
      target.reset();
      return;
    }
    const auto number = as_integer(value);
    if (!number) reject_integer<T>(value, key);
    target = *number;
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (value.is_null()) {
      target.reset();
    } else if (value.is_string()) {
      target = value.get<std::string>();
    } else {
      reject<T>(value, key);
    }
  } else {
    static_assert(is_sensor_slot<T>::value);
    if (value.is_null()) {
      target.reset();
      return;
    }
    if (!value.is_object()) reject<T>(value, key);
    // An absent slot is first built from its kind's defaults, so the merged keys land on a
    // complete group. A present slot keeps the fields the mapping leaves out.
    if (!target) target.emplace();
    merge_mapping(*target, value, key);
  }
}

template <class Record>
void merge_mapping(Record& record, const json& mapping, std::string_view path) {
  // Keys apply in the mapping's order, so a record may be half-changed when a later key throws.
  // merge_config_trees only passes its own copy.
  for (const auto& item : mapping.items()) {
    // Named copies of the key and value: clang 14 cannot capture structured bindings.
    const auto& name = item.key();
    const auto& value = item.value();
    const auto key = join_key(path, name);
    const auto& field = field_named<Record>(name, key);
    std::visit([&](auto member) { assign(record.*member, value, key); }, field.member);
  }
}

template <class Record>
void update_record(Record& record, const std::vector<std::string_view>& parts, std::size_t depth,
                   std::string_view full_key, const json& value) {
  std::string key;
  // Rebuilds the key up to this depth for error messages: parts "lidar", "rate" at depth 1 give
  // "lidar.rate".
  for (std::size_t i = 0; i <= depth; ++i) key = join_key(key, parts[i]);
  const auto& field = field_named<Record>(parts[depth], full_key);
  std::visit(
      [&](auto member) {
        auto& target = record.*member;
        using T = std::remove_cvref_t<decltype(target)>;
        // Only the last part is assigned with the type rules; an earlier part must name a sensor
        // slot to descend into.
        if (depth + 1 == parts.size()) {
          assign(target, value, key);
        } else if constexpr (is_sensor_slot<T>::value) {
          // Updating "head_camera.fps" while head_camera is absent leaves a default ZED group with
          // only fps changed and enable still false.
          if (!target) target.emplace();
          update_record(*target, parts, depth + 1, full_key, value);
        } else {
          // "robot_model.x" lands here: robot_model holds a text, so "x" cannot be looked up under
          // it.
          throw KeyError("Key '" + std::string(parts[depth + 1]) + "' is not a field: " + key +
                         " holds " + expected_value<T>() +
                         ", not a sensor group (full key: " + std::string(full_key) + ")");
        }
      },
      field.member);
}

// Splits at every dot with no trimming. "a..b" gives an empty middle part and an empty key gives
// one empty part; field_named rejects both as no field.
std::vector<std::string_view> split_key(std::string_view key) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = key.find('.');
    parts.push_back(key.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    key.remove_prefix(dot + 1);
  }
}

template <class Record>
json record_to_mapping(const Record& record);

template <class T>
json value_to_json(const T& value) {
  if constexpr (is_sensor_slot<T>::value) {
    // Absent slots and optionals become null rather than being dropped, so every declared field
    // appears in the mapping.
    return value ? record_to_mapping(*value) : json(nullptr);
  } else if constexpr (std::is_same_v<T, std::optional<int>> ||
                       std::is_same_v<T, std::optional<std::string>>) {
    return value ? json(*value) : json(nullptr);
  } else {
    return json(value);
  }
}

template <class Record>
json record_to_mapping(const Record& record) {
  json mapping = json::object();
  for (const auto& field : RecordSchema<Record>::fields) {
    std::visit([&](auto member) { mapping[field.name] = value_to_json(record.*member); },
               field.member);
  }
  return mapping;
}

// Used only to name a group-record root in the TypeError below.
std::string_view root_kind_name(const ConfigTree::Root& root) {
  return std::visit(
      [](const auto& record) { return RecordSchema<std::decay_t<decltype(record)>>::name; }, root);
}

}  // namespace

ConfigTree config_tree_from_record(const RobotSensorsConfig& record) { return ConfigTree(record); }

// Tries the three concrete kinds in turn. Any other record is copied as a plain SensorGroupConfig,
// keeping only _target_ and enable.
ConfigTree config_tree_from_record(const SensorGroupConfig& record) {
  if (const auto* camera = dynamic_cast<const CameraGroupConfig*>(&record)) {
    return ConfigTree(*camera);
  }
  if (const auto* zed = dynamic_cast<const ZEDCameraGroupConfig*>(&record)) {
    return ConfigTree(*zed);
  }
  if (const auto* lidar = dynamic_cast<const Lidar2DGroupConfig*>(&record)) {
    return ConfigTree(*lidar);
  }
  return ConfigTree(SensorGroupConfig(record));
}

UntypedConfigTree config_tree_from_mapping(const nlohmann::ordered_json& mapping) {
  return UntypedConfigTree{mapping};
}

ConfigTree merge_config_trees(const ConfigTree& base, const UntypedConfigTree& overlay) {
  ConfigTree merged = base;
  std::visit(
      [&](auto& record) {
        using Record = std::decay_t<decltype(record)>;
        // A document that is no mapping, such as a list or null, is refused before any field is
        // touched.
        if (!overlay.root.is_object()) {
          throw ValueError("Expected a mapping of " + std::string(RecordSchema<Record>::name) +
                           " fields, got " + describe(overlay.root));
        }
        merge_mapping(record, overlay.root, "");
      },
      merged.root());
  return merged;
}

void update_config_tree(ConfigTree& tree, std::string_view key,
                        const nlohmann::ordered_json& value) {
  // The update runs on a copy of the root that is moved back only after it completes, so a throw
  // leaves the tree unchanged.
  auto updated = tree.root();
  std::visit([&](auto& record) { update_record(record, split_key(key), 0, key, value); }, updated);
  tree.root() = std::move(updated);
}

RobotSensorsConfig config_tree_to_record(const ConfigTree& tree) {
  // Returns a copy; later changes to the tree do not reach it.
  if (const auto* config = std::get_if<RobotSensorsConfig>(&tree.root())) return *config;
  throw TypeError("Cannot make a RobotSensorsConfig from the tree of a " +
                  std::string(root_kind_name(tree.root())));
}

nlohmann::ordered_json config_tree_to_mapping(const ConfigTree& tree) {
  return std::visit([](const auto& record) { return record_to_mapping(record); }, tree.root());
}

}  // namespace korvane
