/*
 * Turns a sensor group configuration into a launch record, a JSON tree naming a driver class under
 * "_target_" with a nested "config" record, and carries such records as JSON text.
 * build_launch_record picks a builder by the group's dynamic type, flattens the group into a
 * mapping, checks that name and topic are set, then copies fields under the keys the driver's
 * configuration expects. Encoding wraps non-finite reals in single-key "__real__" objects, since
 * nlohmann writes NaN and infinities as null, and decoding unwraps them.
 */
#include "korvane/launch_record.hpp"

#include <cmath>

#include "korvane/config/base.hpp"
#include "korvane/config/config_tree.hpp"
#include "korvane/config/sensor_classes.hpp"
#include "korvane/core/base.hpp"
#include "korvane/sensor_factory.hpp"
#include "korvane/sensors/cameras/base.hpp"
#include "korvane/utils/errors.hpp"

namespace korvane {
namespace {

constexpr std::string_view REAL_TAG = "__real__";

// Objects and arrays are rebuilt recursively; finite numbers and all other scalars come back
// unchanged.
LaunchRecord tag_reals(const LaunchRecord& value) {
  if (value.is_object()) {
    LaunchRecord out = LaunchRecord::object();
    for (const auto& [key, item] : value.items()) out[key] = tag_reals(item);
    return out;
  }
  if (value.is_array()) {
    LaunchRecord out = LaunchRecord::array();
    for (const auto& item : value) out.push_back(tag_reals(item));
    return out;
  }
  // Only NaN and infinities are tagged; finite reals already survive dump() as numbers.
  if (value.is_number_float() && !std::isfinite(value.get<double>())) {
    LaunchRecord out = LaunchRecord::object();
    out[std::string(REAL_TAG)] = format_real(value.get<double>());
    return out;
  }
  return value;
}

LaunchRecord untag_reals(const LaunchRecord& value) {
  if (value.is_array()) {
    LaunchRecord out = LaunchRecord::array();
    for (const auto& item : value) out.push_back(untag_reals(item));
    return out;
  }
  if (!value.is_object()) return value;
  // Only an object with exactly this one key is a tagged real; one with other keys as well stays a
  // map. A tag whose value is not a text, or is a text parse_real rejects, gives ValueError.
  if (value.size() == 1 && value.contains(REAL_TAG)) {
    const auto& text = value.at(std::string(REAL_TAG));
    const auto real = text.is_string() ? parse_real(text.get<std::string>()) : std::nullopt;
    if (!real) throw ValueError("Malformed real number in launch record: " + text.dump());
    return *real;
  }
  LaunchRecord out = LaunchRecord::object();
  for (const auto& [key, item] : value.items()) out[key] = untag_reals(item);
  return out;
}

// Any text other than "RTC", "BOTH" or "NONE", lowercase "rtc" included, selects ZENOH.
PublishMode publish_mode_of(const LaunchRecord& text) {
  const auto mode = text.get<std::string>();
  if (mode == "RTC") return PublishMode::RTC;
  if (mode == "BOTH") return PublishMode::BOTH;
  if (mode == "NONE") return PublishMode::NONE;
  return PublishMode::ZENOH;
}

// A record with its "_target_" first.
LaunchRecord targeted(std::string_view class_path) {
  LaunchRecord record = LaunchRecord::object();
  record["_target_"] = class_path;
  return record;
}

void copy_fields(LaunchRecord& into, const LaunchRecord& group,
                 std::initializer_list<const char*> names) {
  // Every listed key must be present in the group.
  for (const char* name : names) into[name] = group.at(name);
}

LaunchRecord rgb_camera_record(const LaunchRecord& group) {
  auto config = targeted(RGB_CAMERA_CONFIG_CLASS);
  config["name"] = group.at("name");
  config["type"] = enum_member(SensorType::CAMERA_RGB);
  copy_fields(config, group, {"topic", "device_id", "width", "height", "fps"});
  // The frame rate is also the base publishing rate, so a 30 fps camera is paced at 30 Hz.
  config["rate_hz"] = group.at("fps");
  config["publish_mode"] = enum_member(publish_mode_of(group.at("publish_mode")));
  copy_fields(config, group, {"jpeg_quality", "rtc_port", "qos_reliable", "qos_priority"});
  auto record = targeted(RGB_CAMERA_CLASS);
  record["config"] = std::move(config);
  return record;
}

LaunchRecord zed_camera_record(const LaunchRecord& group) {
  auto config = targeted(ZED_CAMERA_CONFIG_CLASS);
  config["name"] = group.at("name");
  config["type"] = enum_member(SensorType::CAMERA_RGBD);
  config["topic"] = group.at("topic");
  config["rate_hz"] = group.at("fps");
  // The ZED record fixes best-effort delivery and "data" priority, whatever the group holds.
  config["qos_reliable"] = false;
  config["qos_priority"] = "data";
  copy_fields(config, group,
              {"camera_id", "resolution", "fps", "depth_mode", "depth_min", "depth_max",
               "enable_imu", "imu_rate", "imu_reference"});
  config["publish_mode"] = enum_member(publish_mode_of(group.at("publish_mode")));
  copy_fields(
      config, group,
      {"exposure_time", "analog_gain", "digital_gain", "auto_exposure_gain", "whitebalance_auto"});
  auto record = targeted(ZED_CAMERA_CLASS);
  record["config"] = std::move(config);
  // These go on the driver record itself, beside "config", not inside it.
  copy_fields(
      record, group,
      {"left_rtc_port", "right_rtc_port", "enable_left_rgb", "enable_right_rgb", "enable_depth"});
  return record;
}

LaunchRecord lidar_record(const LaunchRecord& group) {
  auto config = targeted(RP_LIDAR_CONFIG_CLASS);
  config["name"] = group.at("name");
  config["type"] = enum_member(SensorType::LIDAR);
  config["topic"] = group.at("topic");
  config["rate_hz"] = group.at("rate");
  config["qos_reliable"] = group.at("qos_reliable");
  config["qos_priority"] = "data";
  copy_fields(config, group, {"serial_port", "serial_baudrate", "udp_ip", "udp_port"});
  // The group's one rate feeds both rate_hz and scan_rate.
  config["scan_rate"] = group.at("rate");
  copy_fields(
      config, group,
      {"min_quality", "max_range", "enable_filtering", "enable_smoothing", "downsample_factor"});
  auto record = targeted(RP_LIDAR_SENSOR_CLASS);
  record["config"] = std::move(config);
  return record;
}

// An unset name or topic would otherwise reach the bus as the marker's text.
void require_set(std::string_view slot_name, const LaunchRecord& group) {
  for (const char* field : {"name", "topic"}) {
    const auto& value = group.at(field);
    // Only text values are tested, against the marker is_missing recognises.
    if (value.is_string() && is_missing(value.get<std::string>())) {
      throw ValueError("Missing mandatory value: " + std::string(slot_name) + "." + field);
    }
  }
}

}  // namespace

LaunchRecord build_launch_record(std::string_view slot_name, const SensorGroupConfig& group) {
  // Called for its effect; the returned factory is not used here.
  sensor_factory();  // the first launch record loads the sensor drivers
  LaunchRecord (*build)(const LaunchRecord&) = nullptr;
  // Dispatch is by dynamic type, so an unlisted group kind is refused before anything is
  // flattened.
  if (dynamic_cast<const CameraGroupConfig*>(&group)) {
    build = rgb_camera_record;
  } else if (dynamic_cast<const ZEDCameraGroupConfig*>(&group)) {
    build = zed_camera_record;
  } else if (dynamic_cast<const Lidar2DGroupConfig*>(&group)) {
    build = lidar_record;
  } else {
    throw ValueError("Unknown sensor config type: " + std::string(group.kind_name()));
  }
  // Flattened through the configuration tree into a plain mapping, so the builders read every
  // value by key.
  const LaunchRecord mapping = config_tree_to_mapping(config_tree_from_record(group));
  require_set(slot_name, mapping);
  return build(mapping);
}

std::string encode_launch_record(const LaunchRecord& record) { return tag_reals(record).dump(); }

LaunchRecord decode_launch_record(std::string_view text) {
  // With no callback and exceptions off, bad text yields a discarded value, so syntax errors and a
  // non-object top level both end in the same ValueError.
  LaunchRecord parsed = LaunchRecord::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    throw ValueError("Malformed launch record: not a JSON object");
  }
  return untag_reals(parsed);
}

}  // namespace korvane
