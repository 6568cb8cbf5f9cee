// Validation of the lidar configuration chain: LidarConfig, Lidar2DConfig, RPLidarConfig and the
// launch-record builder.

#include <gtest/gtest.h>

#include <cmath>

#include "korvane/sensors/lidar.hpp"
#include "korvane/utils/errors.hpp"
#include "tests/support/log_capture.hpp"

namespace korvane {
namespace {

using Json = nlohmann::ordered_json;

TEST(LidarConfig, DerivesTopicRateAndType) {
  // The type is forced to LIDAR whatever is passed in, and the topic is the name lowercased with
  // spaces turned to underscores.
  LidarConfig config("Front Lidar", SensorType::CAMERA_RGB);
  config.validate();
  EXPECT_EQ(config.topic, "front_lidar");
  EXPECT_EQ(config.rate_hz, 10.0);
  EXPECT_EQ(config.type, SensorType::LIDAR);

  // An empty name falls back to the topic "lidar".
  LidarConfig unnamed("", SensorType::LIDAR);
  unnamed.validate();
  EXPECT_EQ(unnamed.topic, "lidar");
}

TEST(LidarConfig, RateTakesScanRateOnlyWhenZero) {
  struct Case {
    double rate_hz, scan_rate, expected;
  };
  // rate_hz takes scan_rate only when rate_hz is 0; a nonzero rate is kept, and 0 with 0 stays 0.
  for (const auto& c : {Case{5.0, 10.0, 5.0}, Case{0.0, 20.0, 20.0}, Case{0.0, 0.0, 0.0}}) {
    LidarConfig config("l", SensorType::LIDAR);
    config.rate_hz = c.rate_hz;
    config.scan_rate = c.scan_rate;
    config.validate();
    EXPECT_EQ(config.rate_hz, c.expected) << c.rate_hz << " " << c.scan_rate;
  }
}

TEST(LidarConfig, BaseChecksRunFirst) {
  LidarConfig config("l", SensorType::IMU);
  config.rate_hz = -1.0;
  EXPECT_THROW(
      {
        try {
          config.validate();
        } catch (const ValueError& e) {
          // The message prints −1 as "-1.0".
          EXPECT_STREQ(e.what(), "Invalid rate_hz: -1.0, must be >= 0");
          throw;
        }
      },
      ValueError);
  EXPECT_EQ(config.type, SensorType::IMU);  // the lidar steps never ran
}

TEST(Lidar2DConfig, RadianCopiesAreTakenOnce) {
  Lidar2DConfig config("l", SensorType::LIDAR);
  config.validate();
  EXPECT_EQ(config.angle_min_rad, -3.141592653589793);
  EXPECT_EQ(config.angle_max_rad, 3.141592653589793);
  EXPECT_EQ(config.resolution_rad, 0.004363323129985824);
  // The radian fields are set during validation only, so later changes to the degree fields do not
  // reach them.
  config.angle_min = 0.0;
  EXPECT_EQ(config.angle_min_rad, -3.141592653589793);
}

std::shared_ptr<RPLidarConfig> rplidar_config(const Json& fields) {
  // Entries in fields are applied after these two, so a test may override name or type.
  Json all = {{"name", "rplidar"}, {"type", "LIDAR"}};
  for (const auto& [key, value] : fields.items()) all[key] = value;
  return config_from_json<RPLidarConfig>(all);
}

std::string validation_error(const Json& fields) {
  try {
    rplidar_config(fields);
  } catch (const ValueError& e) {
    return e.what();
  }
  // An empty string means validation passed, and the cases table expects "" for valid inputs.
  return "";
}

TEST(RPLidarConfig, ValidationMessages) {
  const std::string no_port = "Either serial_port or udp_ip must be provided for RPLiDAR";
  struct Case {
    Json fields;
    std::string error;
  };
  // The ports are checked first, and empty or null ports count as absent. min_quality accepts 0
  // and 255 inclusive, and downsample_factor starts at 1.
  const std::vector<Case> cases = {
      {Json::object(), no_port},
      {{{"serial_port", ""}, {"udp_ip", ""}}, no_port},
      {{{"serial_port", nullptr}, {"udp_ip", nullptr}}, no_port},
      {{{"min_quality", 300}}, no_port},  // the ports are checked first
      {{{"serial_port", "/dev/ttyUSB1"}, {"min_quality", -1}},
       "min_quality must be between 0-255, got -1"},
      {{{"serial_port", "/dev/ttyUSB1"}, {"min_quality", 256}},
       "min_quality must be between 0-255, got 256"},
      {{{"serial_port", "/dev/ttyUSB1"}, {"min_quality", 0}}, ""},
      {{{"serial_port", "/dev/ttyUSB1"}, {"min_quality", 255}}, ""},
      {{{"udp_ip", "10.0.0.2"}, {"downsample_factor", 0}}, "downsample_factor must be >= 1, got 0"},
      {{{"udp_ip", "10.0.0.2"}, {"downsample_factor", 1}}, ""},
      {{{"udp_ip", "10.0.0.2"}, {"qos_priority", "urgent"}}, "Invalid qos_priority: urgent"},
  };
  for (const auto& c : cases) EXPECT_EQ(validation_error(c.fields), c.error) << c.fields.dump();
}

TEST(RPLidarConfig, PortsDecideDevicePath) {
  const auto udp_only = rplidar_config({{"udp_ip", "10.0.0.2"}});
  // UDP alone keeps the default device path and the default UDP port 8089.
  EXPECT_EQ(udp_only->device_path, "/dev/ttyUSB0");
  EXPECT_EQ(udp_only->udp_port, 8089);

  const auto serial_only = rplidar_config({{"serial_port", "/dev/ttyACM3"}});
  EXPECT_EQ(serial_only->device_path, "/dev/ttyACM3");

  testing::LogCapture log;
  // With both ports set, validation warns and the serial port wins, but udp_ip is still kept.
  const auto both = rplidar_config({{"serial_port", "/dev/ttyACM3"}, {"udp_ip", "10.0.0.2"}});
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"Both serial_port and udp_ip provided, will use serial port"});
  EXPECT_EQ(both->device_path, "/dev/ttyACM3");
  EXPECT_EQ(both->udp_ip, "10.0.0.2");
}

TEST(RPLidarConfig, LaunchRecordFieldsAndDefaults) {
  const auto config = rplidar_config({{"_target_", "korvane.sensors.lidar.rplidar.RPLidarConfig"},
                                      {"topic", ""},
                                      {"rate_hz", 0.0},
                                      {"serial_port", "/dev/ttyUSB0"},
                                      {"scan_rate", 7.5},
                                      {"max_range", 8.0},
                                      {"enable_smoothing", true},
                                      {"downsample_factor", 2}});
  // An empty topic falls back to the name, and rate_hz 0 takes scan_rate 7.5. max_range 8.0 is a
  // separate field from range_max, which stays 12.0. The "_target_" key is accepted.
  EXPECT_EQ(config->topic, "rplidar");
  EXPECT_EQ(config->rate_hz, 7.5);
  EXPECT_EQ(config->max_range, 8.0);
  EXPECT_EQ(config->range_max, 12.0);
  EXPECT_TRUE(config->enable_smoothing);
  EXPECT_EQ(config->downsample_factor, 2);
  EXPECT_EQ(config->serial_baudrate, 1000000);
  EXPECT_EQ(config->min_quality, 15);
  EXPECT_EQ(config->connection_timeout, 5.0);
  EXPECT_EQ(config->max_reconnect_attempts, 3);
  EXPECT_EQ(config->scan_buffer_size, 10);
  EXPECT_EQ(config->type, SensorType::LIDAR);
}

TEST(RPLidarConfig, LaunchRecordRejectsWhatItCannotRead) {
  // A missing name, a value of the wrong JSON kind or an unknown key gives TypeError. An integer
  // too large for udp_port, 2^40, or an unknown sensor type gives ValueError. Both "LIDAR" and
  // "SensorType.LIDAR" are accepted.
  EXPECT_THROW(config_from_json<RPLidarConfig>({{"type", "LIDAR"}}), TypeError);
  EXPECT_THROW(rplidar_config({{"serial_port", "/dev/x"}, {"min_quality", "high"}}), TypeError);
  EXPECT_THROW(rplidar_config({{"serial_port", "/dev/x"}, {"min_quality", 1.5}}), TypeError);
  EXPECT_THROW(rplidar_config({{"serial_port", "/dev/x"}, {"bogus", 1}}), TypeError);
  EXPECT_THROW(rplidar_config({{"serial_port", "/dev/x"}, {"udp_port", 1LL << 40}}), ValueError);
  EXPECT_THROW(config_from_json<RPLidarConfig>({{"name", "l"}, {"type", "SONAR"}}), ValueError);
  EXPECT_NO_THROW(config_from_json<RPLidarConfig>(
      {{"name", "l"}, {"type", "SensorType.LIDAR"}, {"udp_ip", "h"}}));
}

TEST(RPLidarConfig, DeviceInfoReportsInheritedRange) {
  auto config = rplidar_config({{"udp_ip", "10.0.0.2"}, {"max_range", 8.0}});
  const auto info = RPLidarSensor(config).get_device_info();
  // The range reported is the inherited range_min and range_max (0.15, 12.0), not max_range 8.0,
  // and the type prints as "LiDAR".
  EXPECT_EQ(
      info.dump(),
      R"({"name":"rplidar","type":"LiDAR","device_path":"/dev/ttyUSB0","scan_rate":10.0,"range":[0.15,12.0]})");
}

}  // namespace
}  // namespace korvane
