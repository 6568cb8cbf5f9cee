#pragma once
// The sensor launch record: the nested map, with "_target_" class paths, that the sensor manager
// builds for each enabled sensor and that the sensor factory turns into a sensor. Plain values
// only: texts, integers, real numbers, booleans, null (absent), maps, and enumeration members,
// which a record holds in a tagged form so that they travel to a sensor process and arrive as the
// same members. Free functions without state; callable from any thread.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvane/utils/text.hpp"

namespace korvane {

struct SensorGroupConfig;

using LaunchRecord = nlohmann::ordered_json;

// The key under which a tagged value names its enumeration member ("SensorType.LIDAR").
inline constexpr std::string_view ENUM_TAG = "__enum__";

template <class E>
LaunchRecord enum_member(E member) {
  LaunchRecord value = LaunchRecord::object();
  value[std::string(ENUM_TAG)] = enum_qualified(member);
  return value;
}

// The member that `value` holds, or nullopt when it holds no member of E.
template <class E>
std::optional<E> as_enum_member(const LaunchRecord& value) {
  if (!value.is_object() || value.size() != 1 || !value.contains(ENUM_TAG)) return std::nullopt;
  const auto& text = value.at(std::string(ENUM_TAG));
  if (!text.is_string()) return std::nullopt;
  const std::string qualified = text.get<std::string>();
  const std::string prefix = std::string(EnumTraits<E>::type_name) + ".";
  if (!qualified.starts_with(prefix)) return std::nullopt;
  return enum_from_name<E>(std::string_view(qualified).substr(prefix.size()));
}

// The launch record of the group in the slot `slot_name`: fixed class paths per group kind, the
// configuration's fields in constructor order, and for the stereo camera its five sensor
// arguments. ValueError "Unknown sensor config type: <kind>" for a group of no sensor kind, and
// ValueError "Missing mandatory value: <slot>.<field>" when its name or topic is still unset.
LaunchRecord build_launch_record(std::string_view slot_name, const SensorGroupConfig& group);

// The text that carries a record to a sensor process. JSON, with the non-finite reals (which JSON
// cannot write) tagged.
std::string encode_launch_record(const LaunchRecord& record);
// The record that encode_launch_record wrote; ValueError naming the fault for any other text.
LaunchRecord decode_launch_record(std::string_view text);

}  // namespace korvane
