/*
 * Checks the sensor config records: each group kind's defaults as an ordered mapping, the fixed
 * slot order and null defaults of the robot config, enabling and disabling by slot name, and the
 * to_dict/from_dict round trip. full_config fills every slot through for_each_sensor_slot, so the
 * enable calls have groups to act on. On the default config, which has no groups, the same calls
 * change nothing. from_dict must refuse unknown keys and wrongly typed values with different error
 * kinds.
 */
#include "korvane/config/base.hpp"

#include "korvane/config/config_tree.hpp"
#include "korvane/utils/errors.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using json = nlohmann::ordered_json;

// Goes record, then tree, then mapping, so the dump follows the record's field declaration order.
json mapping_of(const SensorGroupConfig& group) {
  return config_tree_to_mapping(config_tree_from_record(group));
}

// Every slot holding a group with both mandatory fields given, all disabled.
RobotSensorsConfig full_config() {
  RobotSensorsConfig config;
  // The generic lambda is called once per slot with that slot's own optional type. emplace
  // therefore builds the group kind that slot holds, for example CameraGroupConfig for
  // base_front_camera, as checked further down.
  for_each_sensor_slot(config, [](std::string_view slot_name, auto& slot) {
    slot.emplace();
    slot->name = std::string(slot_name) + "_name";
    slot->topic = "topic/" + std::string(slot_name);
  });
  config.robot_model = "tovi-1";
  return config;
}

TEST(GroupRecords, DeclareTheirDefaultsInFieldOrder) {
  const struct {
    const SensorGroupConfig& record;
    std::string_view kind;
    const char* expected;
  } cases[] = {
      {SensorGroupConfig{}, "SensorGroupConfig", R"({"_target_": "???", "enable": false})"},
      {CameraGroupConfig{}, "CameraGroupConfig",
       R"({"_target_": "korvane.sensors.cameras.rgb.RGBCamera", "enable": false,
           "name": "???", "topic": "???", "width": 640, "height": 480, "fps": 30.0,
           "device_id": 0, "publish_mode": "RTC", "qos_reliable": false, "qos_priority": "data",
           "jpeg_quality": 90, "rtc_port": null})"},
      {ZEDCameraGroupConfig{}, "ZEDCameraGroupConfig",
       R"({"_target_": "korvane.sensors.cameras.zed.ZEDCamera", "enable": false,
           "name": "???", "topic": "???", "camera_id": 0, "resolution": "HD1080", "fps": 30.0,
           "depth_mode": "NEURAL", "depth_min": 0.3, "depth_max": 20.0, "enable_imu": true,
           "imu_rate": 100, "imu_reference": "current", "publish_mode": "ZENOH",
           "exposure_time": -1, "analog_gain": -1, "digital_gain": -1,
           "auto_exposure_gain": true, "whitebalance_auto": true, "enable_left_rgb": true,
           "enable_right_rgb": true, "enable_depth": true, "left_rtc_port": null,
           "right_rtc_port": null})"},
      {Lidar2DGroupConfig{}, "Lidar2DGroupConfig",
       R"({"_target_": "korvane.sensors.lidar.rplidar.RPLidarSensor", "enable": false,
           "name": "???", "topic": "???", "serial_port": null, "serial_baudrate": 1000000,
           "udp_ip": null, "udp_port": 8089, "rate": 10.0, "min_quality": 15, "max_range": 12.0,
           "enable_filtering": true, "enable_smoothing": false, "downsample_factor": 1,
           "qos_reliable": false})"},
  };
  for (const auto& c : cases) {
    const auto mapping = mapping_of(c.record);
    const auto expected = json::parse(c.expected);
    // Comparing dumps rather than json values also checks key order, which json equality ignores.
    EXPECT_EQ(mapping.dump(), expected.dump()) << c.kind;
    // Reals stay reals and integers integers, so files keep 30.0 and 640 apart.
    for (const auto& [key, value] : expected.items()) {
      EXPECT_EQ(mapping[key].is_number_float(), value.is_number_float()) << c.kind << "." << key;
    }
    // kind_name reports the derived kind even when the record is seen through a SensorGroupConfig
    // reference.
    EXPECT_EQ(c.record.kind_name(), c.kind);
  }
}

TEST(RobotSensorsConfig, DefaultHasEveryFieldInOrderAndNoGroup) {
  EXPECT_EQ(get_default_config().to_dict().dump(),
            json::parse(R"({"left_wrist_camera": null, "right_wrist_camera": null,
                            "base_front_camera": null, "base_back_camera": null,
                            "base_left_camera": null, "base_right_camera": null,
                            "head_camera": null, "lidar": null, "robot_model": "unknown"})")
                .dump());
  auto config = get_default_config();
  config.enable_all_sensors();
  config.enable_base_cameras();
  // With every slot null, enable_all_sensors and enable_base_cameras find no group to change, so
  // the config still equals the default.
  EXPECT_EQ(config, get_default_config());
  EXPECT_TRUE(config.get_enabled_sensors().empty());
}

TEST(RobotSensorsConfig, EnabledSensorsAreSlotNamesInSlotOrder) {
  auto config = full_config();
  EXPECT_TRUE(config.get_enabled_sensors().empty());

  config.enable_sensor("lidar");
  config.enable_sensor("left_wrist_camera");
  // The order follows the slots, not the calls: lidar was enabled first yet is listed last.
  EXPECT_EQ(config.get_enabled_sensors(), (std::vector<std::string>{"left_wrist_camera", "lidar"}));

  config.enable_base_cameras();
  EXPECT_EQ(config.get_enabled_sensors(),
            (std::vector<std::string>{"left_wrist_camera", "base_front_camera", "base_back_camera",
                                      "base_left_camera", "base_right_camera", "lidar"}));

  config.disable_all_sensors();
  config.enable_sensor("head_camera");
  EXPECT_EQ(config.get_enabled_sensors(), std::vector<std::string>{"head_camera"});
  config.disable_sensor("head_camera");
  config.enable_all_sensors();
  // All 8 slots, since full_config filled each one.
  EXPECT_EQ(config.get_enabled_sensors().size(), 8u);
}

TEST(RobotSensorsConfig, NamesThatAreNoPresentSlotChangeNothing) {
  auto config = full_config();
  config.lidar.reset();
  const auto before = config;
  // Each name misses in its own way: lidar was just reset to absent, robot_model is a field but no
  // group, to_dict names a method, base_front_camera_name is a value, "" is empty, and LIDAR shows
  // matching is case sensitive.
  for (const char* name :
       {"lidar", "robot_model", "to_dict", "base_front_camera_name", "", "LIDAR"}) {
    config.enable_sensor(name);
    EXPECT_EQ(config, before) << name;
    EXPECT_EQ(config.find_group(name), nullptr) << name;
  }
  ASSERT_NE(config.find_group("base_front_camera"), nullptr);
  EXPECT_EQ(config.find_group("base_front_camera")->kind_name(), "CameraGroupConfig");
}

TEST(RobotSensorsConfig, FromDictOfToDictGivesTheSameRecord) {
  auto config = full_config();
  config.lidar->udp_ip = "10.0.0.7";
  config.head_camera->right_rtc_port = 50123;
  config.base_back_camera.reset();
  const auto mapping = config.to_dict();
  // A set optional text, a set optional port and one absent slot all have to survive the round
  // trip.
  EXPECT_EQ(RobotSensorsConfig::from_dict(mapping), config);
  // The same without the _target_ keys: each group's kind comes from its slot.
  auto without_targets = mapping;
  for (auto& [slot, group] : without_targets.items()) {
    if (group.is_object()) group.erase("_target_");
  }
  EXPECT_EQ(RobotSensorsConfig::from_dict(without_targets), config);
  // An empty mapping gives the default, so every key left out keeps its default value.
  EXPECT_EQ(RobotSensorsConfig::from_dict(json::object()), get_default_config());
}

TEST(RobotSensorsConfig, FromDictRefusesWhatNoFieldCanHold) {
  // A key no field has gives KeyError; a known field with a value of the wrong type gives
  // ValueError.
  EXPECT_THROW(RobotSensorsConfig::from_dict(json::parse(R"({"cameras": {}})")), KeyError);
  EXPECT_THROW(RobotSensorsConfig::from_dict(json::parse(R"({"lidar": {"rate": "fast"}})")),
               ValueError);
}

}  // namespace
}  // namespace korvane
