#pragma once
// Sensor configuration records built from the named fields of a launch record. Each record kind
// declares its fields once, in construction order, in a ConfigSchema; one typed reader walks that
// table, so a record's fields, their order and how each is read are never written twice.
//
//   template <class C> constexpr auto lidar_config_fields() {
//     return concat_fields(sensor_config_fields<C>(),
//                          std::array{config_field<C, &LidarConfig::scan_rate>("scan_rate"), ...});
//   }
//   template <> struct ConfigSchema<LidarConfig> {
//     static constexpr std::string_view name = "LidarConfig";
//     static constexpr auto fields = lidar_config_fields<LidarConfig>();
//   };
//   auto config = config_from_json<LidarConfig>(fields);  // validated once
//
// A field of a new value type gets a FieldReader specialisation beside the record that uses it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "korvane/core/base.hpp"
#include "korvane/utils/errors.hpp"
#include "korvane/utils/text.hpp"

namespace korvane {

using ConfigJson = nlohmann::ordered_json;

// Where a value is read, for the error that names it.
struct FieldContext {
  std::string_view record;  // "RPLidarConfig"
  std::string_view key;     // "serial_baudrate"

  // TypeError "<record> field '<key>' must be <expected>".
  [[noreturn]] void wrong_kind(std::string_view expected) const;
  // ValueError "<record> field '<key>' is out of range: <value>".
  [[noreturn]] void out_of_range(const ConfigJson& value) const;
};

// How a value of type T is read from a launch record's JSON value.
template <class T>
struct FieldReader;

template <>
struct FieldReader<std::string> {
  static std::string read(const FieldContext& at, const ConfigJson& value) {
    if (!value.is_string()) at.wrong_kind("a text");
    return value.get<std::string>();
  }
};

template <>
struct FieldReader<bool> {
  static bool read(const FieldContext& at, const ConfigJson& value) {
    if (!value.is_boolean()) at.wrong_kind("a boolean");
    return value.get<bool>();
  }
};

template <>
struct FieldReader<double> {
  static double read(const FieldContext& at, const ConfigJson& value) {
    if (!value.is_number()) at.wrong_kind("a number");
    return value.get<double>();
  }
};

template <>
struct FieldReader<int> {
  static int read(const FieldContext& at, const ConfigJson& value);
};

// A map, kept as given (metadata).
template <>
struct FieldReader<ConfigJson> {
  static ConfigJson read(const FieldContext& at, const ConfigJson& value) {
    if (!value.is_object()) at.wrong_kind("a map");
    return value;
  }
};

// Null is no value.
template <class T>
struct FieldReader<std::optional<T>> {
  static std::optional<T> read(const FieldContext& at, const ConfigJson& value) {
    if (value.is_null()) return std::nullopt;
    return FieldReader<T>::read(at, value);
  }
};

// A member of an enumeration, by name ("LIDAR") or qualified ("SensorType.LIDAR"); ValueError
// "Invalid <key>: <text>" for any other text.
template <class E>
requires std::is_enum_v<E>
struct FieldReader<E> {
  static E read(const FieldContext& at, const ConfigJson& value) {
    const std::string text = FieldReader<std::string>::read(at, value);
    std::string_view name = text;
    const std::string qualifier = std::string(EnumTraits<E>::type_name) + ".";
    if (name.starts_with(qualifier)) name.remove_prefix(qualifier.size());
    const auto member = enum_from_name<E>(name);
    if (!member) throw ValueError("Invalid " + std::string(at.key) + ": " + text);
    return *member;
  }
};

// One named field of the record kind Config: its name and how its value is assigned.
template <class Config>
struct ConfigField {
  std::string_view name;
  void (*assign)(Config& config, const FieldContext& at, const ConfigJson& value);
};

namespace detail {
template <class M>
struct member_pointer_value;
template <class T, class Owner>
struct member_pointer_value<T Owner::*> {
  using type = T;
};
}  // namespace detail

// The field `name` stored in `Member`, which may belong to a base of Config.
template <class Config, auto Member>
constexpr ConfigField<Config> config_field(std::string_view name) {
  using Value = typename detail::member_pointer_value<decltype(Member)>::type;
  return {name, [](Config& config, const FieldContext& at, const ConfigJson& value) {
            config.*Member = FieldReader<Value>::read(at, value);
          }};
}

// The fields of `a`, then those of `b`.
template <class Config, std::size_t N, std::size_t M>
constexpr std::array<ConfigField<Config>, N + M> concat_fields(
    const std::array<ConfigField<Config>, N>& a, const std::array<ConfigField<Config>, M>& b) {
  std::array<ConfigField<Config>, N + M> all{};
  std::copy(a.begin(), a.end(), all.begin());
  std::copy(b.begin(), b.end(), all.begin() + N);
  return all;
}

// The SensorConfig fields after the two required ones (name and type), in order.
template <class Config>
constexpr auto sensor_config_fields() {
  return std::array{
      config_field<Config, &SensorConfig::enable>("enable"),
      config_field<Config, &SensorConfig::rate_hz>("rate_hz"),
      config_field<Config, &SensorConfig::topic>("topic"),
      config_field<Config, &SensorConfig::qos_reliable>("qos_reliable"),
      config_field<Config, &SensorConfig::qos_priority>("qos_priority"),
      config_field<Config, &SensorConfig::qos_congestion>("qos_congestion"),
      config_field<Config, &SensorConfig::metadata>("metadata"),
  };
}

// Specialised for every configuration record kind built from launch records:
//   static constexpr std::string_view name;  // "RPLidarConfig"
//   static constexpr auto fields;             // every field but name and type, in order
template <class Config>
struct ConfigSchema;

// A validated configuration from the named fields of a launch record. Missing keys keep their
// defaults and "_target_" is ignored. TypeError for a missing name or type, an unknown key or a
// value of the wrong kind; then whatever the record's validate() raises.
template <class Config>
std::shared_ptr<Config> config_from_json(const ConfigJson& fields) {
  using Schema = ConfigSchema<Config>;
  const std::string record(Schema::name);
  if (!fields.is_object()) throw TypeError(record + " fields must be a map");
  for (const char* required : {"name", "type"}) {
    if (!fields.contains(required)) {
      throw TypeError(record + " is missing the required field '" + required + "'");
    }
  }
  Config config(FieldReader<std::string>::read({Schema::name, "name"}, fields.at("name")),
                FieldReader<SensorType>::read({Schema::name, "type"}, fields.at("type")));
  for (const auto& item : fields.items()) {
    // Named copies of the key and value: clang 14 cannot capture structured bindings.
    const auto& key = item.key();
    const auto& value = item.value();
    if (key == "name" || key == "type" || key == "_target_") continue;
    const auto field = std::find_if(Schema::fields.begin(), Schema::fields.end(),
                                    [&](const auto& candidate) { return candidate.name == key; });
    if (field == Schema::fields.end()) {
      throw TypeError(record + " got an unexpected field '" + key + "'");
    }
    field->assign(config, {Schema::name, field->name}, value);
  }
  return make_validated(std::move(config));
}

}  // namespace korvane
