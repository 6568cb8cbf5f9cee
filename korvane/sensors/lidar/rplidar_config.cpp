// RPLidarConfig: its validation, and the builder from the named fields of a launch record.

#include <limits>
#include <string_view>

#include "korvane/sensors/lidar/rplidar.hpp"
#include "korvane/utils/errors.hpp"
#include "korvane/utils/log.hpp"

namespace korvane {
namespace {

bool is_empty(const std::optional<std::string>& port) { return !port || port->empty(); }

using Json = nlohmann::ordered_json;

[[noreturn]] void wrong_kind(std::string_view key, std::string_view expected) {
  throw TypeError("RPLidarConfig field '" + std::string(key) + "' must be " +
                  std::string(expected));
}

std::string text_field(std::string_view key, const Json& value) {
  if (!value.is_string()) wrong_kind(key, "a text");
  return value.get<std::string>();
}

std::optional<std::string> optional_text_field(std::string_view key, const Json& value) {
  if (value.is_null()) return std::nullopt;
  return text_field(key, value);
}

bool bool_field(std::string_view key, const Json& value) {
  if (!value.is_boolean()) wrong_kind(key, "a boolean");
  return value.get<bool>();
}

double real_field(std::string_view key, const Json& value) {
  if (!value.is_number()) wrong_kind(key, "a number");
  return value.get<double>();
}

int int_field(std::string_view key, const Json& value) {
  if (!value.is_number_integer()) wrong_kind(key, "an integer");
  constexpr long long low = std::numeric_limits<int>::min();
  constexpr long long high = std::numeric_limits<int>::max();
  const bool fits = value.is_number_unsigned()
                        ? value.get<unsigned long long>() <= static_cast<unsigned long long>(high)
                        : value.get<long long>() >= low && value.get<long long>() <= high;
  if (!fits) {
    throw ValueError("RPLidarConfig field '" + std::string(key) +
                     "' is out of range: " + value.dump());
  }
  return static_cast<int>(value.get<long long>());
}

SensorType type_field(const Json& value) {
  std::string name = text_field("type", value);
  constexpr std::string_view qualifier = "SensorType.";
  if (name.starts_with(qualifier)) name.erase(0, qualifier.size());
  const auto type = enum_from_name<SensorType>(name);
  if (!type) throw ValueError("Invalid type: " + value.get<std::string>());
  return *type;
}

Json json_metadata(std::string_view key, const Json& value) {
  if (!value.is_object()) wrong_kind(key, "a map");
  return value;
}

// One named field of the record and how its value is read from a launch record.
struct Field {
  std::string_view name;
  void (*assign)(RPLidarConfig& config, std::string_view key, const Json& value);
};

template <auto Member, auto Read>
void assign_with(RPLidarConfig& config, std::string_view key, const Json& value) {
  config.*Member = Read(key, value);
}

// Every field but the two required ones, in construction order.
constexpr Field kFields[] = {
    {"enable", assign_with<&SensorConfig::enable, bool_field>},
    {"rate_hz", assign_with<&SensorConfig::rate_hz, real_field>},
    {"topic", assign_with<&SensorConfig::topic, text_field>},
    {"qos_reliable", assign_with<&SensorConfig::qos_reliable, bool_field>},
    {"qos_priority", assign_with<&SensorConfig::qos_priority, text_field>},
    {"qos_congestion", assign_with<&SensorConfig::qos_congestion, text_field>},
    {"metadata", assign_with<&SensorConfig::metadata, json_metadata>},
    {"scan_rate", assign_with<&LidarConfig::scan_rate, real_field>},
    {"range_min", assign_with<&LidarConfig::range_min, real_field>},
    {"range_max", assign_with<&LidarConfig::range_max, real_field>},
    {"device_path", assign_with<&LidarConfig::device_path, text_field>},
    {"resolution", assign_with<&Lidar2DConfig::resolution, real_field>},
    {"angle_min", assign_with<&Lidar2DConfig::angle_min, real_field>},
    {"angle_max", assign_with<&Lidar2DConfig::angle_max, real_field>},
    {"include_intensities", assign_with<&Lidar2DConfig::include_intensities, bool_field>},
    {"serial_port", assign_with<&RPLidarConfig::serial_port, optional_text_field>},
    {"serial_baudrate", assign_with<&RPLidarConfig::serial_baudrate, int_field>},
    {"udp_ip", assign_with<&RPLidarConfig::udp_ip, optional_text_field>},
    {"udp_port", assign_with<&RPLidarConfig::udp_port, int_field>},
    {"min_quality", assign_with<&RPLidarConfig::min_quality, int_field>},
    {"max_range", assign_with<&RPLidarConfig::max_range, real_field>},
    {"enable_filtering", assign_with<&RPLidarConfig::enable_filtering, bool_field>},
    {"enable_smoothing", assign_with<&RPLidarConfig::enable_smoothing, bool_field>},
    {"downsample_factor", assign_with<&RPLidarConfig::downsample_factor, int_field>},
    {"connection_timeout", assign_with<&RPLidarConfig::connection_timeout, real_field>},
    {"max_reconnect_attempts", assign_with<&RPLidarConfig::max_reconnect_attempts, int_field>},
    {"scan_buffer_size", assign_with<&RPLidarConfig::scan_buffer_size, int_field>},
};

// Assigns one named field; false when the record has no such field.
bool assign(RPLidarConfig& config, const std::string& key, const Json& value) {
  for (const auto& field : kFields) {
    if (field.name == key) {
      field.assign(config, key, value);
      return true;
    }
  }
  return false;
}

}  // namespace

void RPLidarConfig::validate() {
  Lidar2DConfig::validate();
  if (is_empty(serial_port) && is_empty(udp_ip)) {
    throw ValueError("Either serial_port or udp_ip must be provided for RPLiDAR");
  }
  if (!is_empty(serial_port) && !is_empty(udp_ip)) {
    log::warning("Both serial_port and udp_ip provided, will use serial port");
  }
  if (min_quality < 0 || min_quality > 255) {
    throw ValueError("min_quality must be between 0-255, got " + std::to_string(min_quality));
  }
  if (downsample_factor < 1) {
    throw ValueError("downsample_factor must be >= 1, got " + std::to_string(downsample_factor));
  }
  if (!is_empty(serial_port)) device_path = *serial_port;
}

std::shared_ptr<RPLidarConfig> rplidar_config_from_json(const nlohmann::ordered_json& fields) {
  if (!fields.is_object()) throw TypeError("RPLidarConfig fields must be a map");
  for (const char* required : {"name", "type"}) {
    if (!fields.contains(required)) {
      throw TypeError(std::string("RPLidarConfig is missing the required field '") + required +
                      "'");
    }
  }
  RPLidarConfig config(text_field("name", fields.at("name")), type_field(fields.at("type")));
  for (const auto& [key, value] : fields.items()) {
    if (key == "name" || key == "type" || key == "_target_") continue;
    if (!assign(config, key, value)) {
      throw TypeError("RPLidarConfig got an unexpected field '" + key + "'");
    }
  }
  return make_validated(std::move(config));
}

}  // namespace korvane
