// Sensor launch records: built from each kind of group record, carried to a sensor process as
// text, and turned into sensors by the factory.

#include "korvane/launch_record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "korvane/config/base.hpp"
#include "korvane/core/base.hpp"
#include "korvane/sensor_factory.hpp"
#include "korvane/sensor_manager.hpp"
#include "korvane/sensors/cameras/base.hpp"
#include "korvane/sensors/cameras/rgb.hpp"
#include "korvane/sensors/cameras/zed.hpp"
#include "korvane/sensors/lidar/rplidar.hpp"
#include "korvane/utils/errors.hpp"

namespace korvane {
namespace {

using Json = nlohmann::ordered_json;

// Collects the keys in the order `items()` yields them, which for `ordered_json` is insertion
// order, so comparing with a vector checks both which fields a record has and their order.
std::vector<std::string> keys(const Json& map) {
  std::vector<std::string> names;
  for (const auto& [key, value] : map.items()) names.push_back(key);
  return names;
}

// Every field set here is asserted later: `device_id` -1 and `rtc_port` 50010 come back verbatim,
// and fps 15.0 is expected both as `fps` and as `rate_hz`.
CameraGroupConfig camera_group() {
  CameraGroupConfig group;
  group.enable = true;
  group.name = "camera_front";
  group.topic = "camera/front";
  group.fps = 15.0;
  group.device_id = -1;
  group.rtc_port = 50010;
  return group;
}

// Only name and topic are set; the other fields keep their defaults, so the stereo tests expect a
// null `left_rtc_port` and all three stream flags true.
ZEDCameraGroupConfig zed_group() {
  ZEDCameraGroupConfig group;
  group.name = "camera_head";
  group.topic = "camera/head";
  return group;
}

// The serial port lets the factory's "serial_port or udp_ip" check pass, and a rate of 5.0 is
// expected in both `rate_hz` and `scan_rate`.
Lidar2DGroupConfig lidar_group() {
  Lidar2DGroupConfig group;
  group.name = "lidar";
  group.topic = "lidar/scan";
  group.serial_port = "/dev/ttyUSB0";
  group.rate = 5.0;
  group.qos_reliable = true;
  return group;
}

// The slot name passed first differs from the group's name on purpose; the USB camera record has
// no constructor arguments beyond `config`.
TEST(LaunchRecordTest, UsbCameraRecordHoldsTheConfigurationFieldsInConstructorOrder) {
  const Json record = SensorManager::_prepare_sensor_config("base_front_camera", camera_group());
  EXPECT_EQ(keys(record), (std::vector<std::string>{"_target_", "config"}));
  EXPECT_EQ(record["_target_"], "korvane.sensors.cameras.rgb.RGBCamera");
  const Json& config = record["config"];
  EXPECT_EQ(keys(config),
            (std::vector<std::string>{"_target_", "name", "type", "topic", "device_id", "width",
                                      "height", "fps", "rate_hz", "publish_mode", "jpeg_quality",
                                      "rtc_port", "qos_reliable", "qos_priority"}));
  EXPECT_EQ(config["_target_"], "korvane.sensors.cameras.rgb.RGBCameraConfig");
  EXPECT_EQ(config["name"], "camera_front");  // the group's own name, not the slot's
  // `type` is held as an encoded enumeration member, so it is read back with `as_enum_member`
  // rather than compared as text.
  EXPECT_EQ(as_enum_member<SensorType>(config["type"]), SensorType::CAMERA_RGB);
  EXPECT_EQ(config["device_id"], -1);
  EXPECT_EQ(config["fps"], 15.0);
  EXPECT_EQ(config["rate_hz"], 15.0);
  EXPECT_EQ(config["rtc_port"], 50010);
}

TEST(LaunchRecordTest, StereoRecordCarriesFixedQosAndTheFiveSensorArguments) {
  // Beyond `config`, the stereo record carries five constructor arguments; `left_rtc_port` is null
  // because `zed_group` never sets it.
  const Json record = SensorManager::_prepare_sensor_config("head_camera", zed_group());
  EXPECT_EQ(keys(record),
            (std::vector<std::string>{"_target_", "config", "left_rtc_port", "right_rtc_port",
                                      "enable_left_rgb", "enable_right_rgb", "enable_depth"}));
  EXPECT_EQ(record["_target_"], "korvane.sensors.cameras.zed.ZEDCamera");
  EXPECT_TRUE(record["left_rtc_port"].is_null());
  EXPECT_EQ(record["enable_left_rgb"], true);
  EXPECT_EQ(record["enable_right_rgb"], true);
  EXPECT_EQ(record["enable_depth"], true);
  const Json& config = record["config"];
  EXPECT_EQ(keys(config), (std::vector<std::string>{"_target_",
                                                    "name",
                                                    "type",
                                                    "topic",
                                                    "rate_hz",
                                                    "qos_reliable",
                                                    "qos_priority",
                                                    "camera_id",
                                                    "resolution",
                                                    "fps",
                                                    "depth_mode",
                                                    "depth_min",
                                                    "depth_max",
                                                    "enable_imu",
                                                    "imu_rate",
                                                    "imu_reference",
                                                    "publish_mode",
                                                    "exposure_time",
                                                    "analog_gain",
                                                    "digital_gain",
                                                    "auto_exposure_gain",
                                                    "whitebalance_auto"}));
  EXPECT_EQ(config["_target_"], "korvane.sensors.cameras.zed.ZEDCameraConfig");
  EXPECT_EQ(as_enum_member<SensorType>(config["type"]), SensorType::CAMERA_RGBD);
  // `zed_group` sets no QoS, yet the record holds `qos_reliable` false and `qos_priority` "data".
  EXPECT_EQ(config["qos_reliable"], false);
  EXPECT_EQ(config["qos_priority"], "data");
}

TEST(LaunchRecordTest, LidarRecordTakesItsRatesFromTheGroupRate) {
  auto group = lidar_group();
  group._target_ = "some.other.Class";  // never read: each kind has fixed class paths
  // The `_target_` written onto the group does not reach the record, which still names the RPLidar
  // classes.
  const Json record = SensorManager::_prepare_sensor_config("lidar", group);
  EXPECT_EQ(record["_target_"], "korvane.sensors.lidar.rplidar.RPLidarSensor");
  const Json& config = record["config"];
  EXPECT_EQ(keys(config),
            (std::vector<std::string>{
                "_target_", "name", "type", "topic", "rate_hz", "qos_reliable", "qos_priority",
                "serial_port", "serial_baudrate", "udp_ip", "udp_port", "scan_rate", "min_quality",
                "max_range", "enable_filtering", "enable_smoothing", "downsample_factor"}));
  EXPECT_EQ(config["_target_"], "korvane.sensors.lidar.rplidar.RPLidarConfig");
  EXPECT_EQ(as_enum_member<SensorType>(config["type"]), SensorType::LIDAR);
  EXPECT_EQ(config["rate_hz"], 5.0);
  // One group rate of 5.0 fills both `rate_hz` and `scan_rate`.
  EXPECT_EQ(config["scan_rate"], 5.0);
  EXPECT_EQ(config["qos_reliable"], true);
  EXPECT_EQ(config["qos_priority"], "data");
  EXPECT_EQ(config["serial_port"], "/dev/ttyUSB0");
  // An unset `udp_ip` still appears as a key with a null value, so the key list stays fixed.
  EXPECT_TRUE(config["udp_ip"].is_null());
}

// Matching is exact and case-sensitive: "rtc", "Zenoh", the empty text and "both " with a trailing
// space all fall back to ZENOH. Both camera kinds get the same text, and `<< text` labels a
// failing case.
TEST(LaunchRecordTest, PublishModeTextMapsExactlyAndFallsBackToZenoh) {
  const std::vector<std::pair<std::string, PublishMode>> cases = {
      {"ZENOH", PublishMode::ZENOH}, {"RTC", PublishMode::RTC},     {"BOTH", PublishMode::BOTH},
      {"NONE", PublishMode::NONE},   {"rtc", PublishMode::ZENOH},   {"Zenoh", PublishMode::ZENOH},
      {"", PublishMode::ZENOH},      {"both ", PublishMode::ZENOH},
  };
  for (const auto& [text, mode] : cases) {
    auto camera = camera_group();
    camera.publish_mode = text;
    auto zed = zed_group();
    zed.publish_mode = text;
    EXPECT_EQ(as_enum_member<PublishMode>(
                  SensorManager::_prepare_sensor_config("s", camera)["config"]["publish_mode"]),
              mode)
        << text;
    EXPECT_EQ(as_enum_member<PublishMode>(
                  SensorManager::_prepare_sensor_config("s", zed)["config"]["publish_mode"]),
              mode)
        << text;
  }
}

// The record holds values rather than references to the group, so renaming the group afterwards
// leaves "lidar" in the record.
TEST(LaunchRecordTest, RecordIsACopyThatLaterGroupChangesDoNotReach) {
  auto group = lidar_group();
  const Json record = SensorManager::_prepare_sensor_config("lidar", group);
  group.name = "renamed";
  EXPECT_EQ(record["config"]["name"], "lidar");
}

// A plain `SensorGroupConfig` matches no known kind, and the error names its type.
TEST(LaunchRecordTest, BaseGroupRecordIsRefused) {
  try {
    SensorManager::_prepare_sensor_config("lidar", SensorGroupConfig());
    FAIL() << "no error";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Unknown sensor config type: SensorGroupConfig");
  }
}

// The groups are passed through base pointers, so the kind is chosen from the dynamic type. The
// message joins the slot argument with the field, so the camera group under slot "lidar" gives
// "lidar.topic". `ADD_FAILURE` lets the loop go on to the next case.
TEST(LaunchRecordTest, GroupWithUnsetNameOrTopicIsRefusedNamingSlotAndField) {
  auto unnamed = lidar_group();
  unnamed.name = std::string(MISSING);
  auto no_topic = camera_group();
  no_topic.topic = std::string(MISSING);
  const std::vector<std::pair<const SensorGroupConfig*, std::string>> cases = {
      {&unnamed, "Missing mandatory value: lidar.name"},
      {&no_topic, "Missing mandatory value: lidar.topic"},
  };
  for (const auto& [group, message] : cases) {
    try {
      SensorManager::_prepare_sensor_config("lidar", *group);
      ADD_FAILURE() << "no error for " << message;
    } catch (const ValueError& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
}

// Infinity, NaN, negative infinity, a nested list with a null, and an extra `metadata` key added
// after preparation must all survive encoding and decoding. NaN is checked with `isnan` because
// NaN never equals itself, and the last check confirms that key order is kept.
TEST(LaunchRecordTest, EncodingCarriesEnumerationMembersAndNonFiniteRealsUnchanged) {
  auto group = lidar_group();
  group.max_range = std::numeric_limits<double>::infinity();
  group.rate = std::nan("");
  Json record = SensorManager::_prepare_sensor_config("lidar", group);
  record["config"]["metadata"] = Json{{"low", -std::numeric_limits<double>::infinity()},
                                      {"list", Json::array({1, "two", nullptr})}};
  const Json decoded = decode_launch_record(encode_launch_record(record));
  const Json& config = decoded["config"];
  EXPECT_EQ(as_enum_member<SensorType>(config["type"]), SensorType::LIDAR);
  EXPECT_EQ(config["max_range"].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(config["rate_hz"].get<double>()));
  EXPECT_TRUE(std::isnan(config["scan_rate"].get<double>()));
  EXPECT_EQ(config["metadata"]["low"].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(config["metadata"]["list"], Json::array({1, "two", nullptr}));
  EXPECT_TRUE(config["udp_ip"].is_null());
  EXPECT_EQ(keys(config), keys(record["config"]));
}

TEST(LaunchRecordTest, DecodingRefusesWhatIsNoRecord) {
  // The inputs are empty text, an array instead of an object, truncated JSON, and a `__real__`
  // entry holding "many"; each must raise `ValueError`.
  for (const char* text : {"", "[1]", "{\"a\":", "{\"x\":{\"__real__\":\"many\"}}"}) {
    EXPECT_THROW(decode_launch_record(text), ValueError) << text;
  }
}

TEST(SensorFactoryTest, LidarRecordBuildsAConfiguredRPLidarSensor) {
  const Json record = SensorManager::_prepare_sensor_config("lidar", lidar_group());
  // Takes the full path a sensor process sees: prepare, encode, decode, then build.
  const auto sensor = instantiate_sensor(decode_launch_record(encode_launch_record(record)));
  ASSERT_NE(std::dynamic_pointer_cast<RPLidarSensor>(sensor), nullptr);
  const auto& config = dynamic_cast<const RPLidarConfig&>(*sensor->config());
  EXPECT_EQ(config.name, "lidar");
  EXPECT_EQ(config.type, SensorType::LIDAR);
  EXPECT_EQ(config.serial_port, "/dev/ttyUSB0");
  EXPECT_EQ(config.scan_rate, 5.0);
  // `enable` is true although `lidar_group` never sets it, and a freshly built sensor reports
  // UNINITIALIZED.
  EXPECT_TRUE(config.enable);
  EXPECT_EQ(sensor->status(), SensorStatus::UNINITIALIZED);
}

// The stereo camera is built on the simulated SDK here, chosen before the drivers load.
class SimulatedStereoSdk : public ::testing::Environment {
 public:
  // Overwrite flag 1 replaces any value already in the environment; Google Test runs this before
  // any test.
  void SetUp() override { ::setenv("KORVANE_ZED_SDK", "simulated", 1); }
};
// The registration runs during static initialization; Google Test takes ownership of the
// environment object, and the pointer is kept only so the call happens.
[[maybe_unused]] const auto* const SIMULATED_STEREO_SDK =
    ::testing::AddGlobalTestEnvironment(new SimulatedStereoSdk);

TEST(SensorFactoryTest, StereoRecordBuildsAZEDCameraWithItsStreamArguments) {
  auto group = zed_group();
  group.left_rtc_port = 8100;
  group.enable_depth = false;
  group.camera_id = 2;
  // The top-level arguments end up on the streams: port 8100 on LEFT_RGB, `enable_depth` false on
  // DEPTH, and RIGHT_RGB keeps its default true.
  const Json record = SensorManager::_prepare_sensor_config("head_camera", group);
  const auto sensor = instantiate_sensor(decode_launch_record(encode_launch_record(record)));
  ASSERT_NE(std::dynamic_pointer_cast<ZEDCamera>(sensor), nullptr);
  const auto& config = dynamic_cast<const ZEDCameraConfig&>(*sensor->config());
  EXPECT_EQ(config.type, SensorType::CAMERA_RGBD);
  EXPECT_EQ(config.camera_id, ZEDCameraId(2));
  EXPECT_EQ(config.streams.find(StreamType::LEFT_RGB)->rtc_port, 8100);
  EXPECT_TRUE(config.streams.find(StreamType::RIGHT_RGB)->enable);
  EXPECT_FALSE(config.streams.find(StreamType::DEPTH)->enable);
}

TEST(SensorFactoryTest, ConfigurationErrorsAreRaisedBeforeAnySensorExists) {
  auto group = lidar_group();
  // Preparing the record still succeeds with no port; the error only comes when `instantiate`
  // builds the configuration.
  group.serial_port.reset();
  const Json record = SensorManager::_prepare_sensor_config("lidar", group);
  try {
    instantiate(record);
    FAIL() << "no error";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Either serial_port or udp_ip must be provided for RPLiDAR");
  }
}

TEST(SensorFactoryTest, UsbCameraRecordBuildsTheCameraWithItsConfiguration) {
  const Json record = SensorManager::_prepare_sensor_config("base_front_camera", camera_group());
  // This record goes to the factory directly, with no encode/decode step.
  const auto sensor = instantiate_sensor(record);
  const auto camera = std::dynamic_pointer_cast<RGBCamera>(sensor);
  ASSERT_NE(camera, nullptr);
  const auto& config = dynamic_cast<const RGBCameraConfig&>(*camera->config());
  EXPECT_EQ(config.name, "camera_front");
  EXPECT_EQ(config.type, SensorType::CAMERA_RGB);
  EXPECT_EQ(config.device_id, DeviceId(-1));
  EXPECT_EQ(config.fps, 15.0);
  const auto* rgb = config.streams.find(StreamType::RGB);
  ASSERT_NE(rgb, nullptr);
  EXPECT_EQ(rgb->rtc_port, 50010);
  // The camera's RGB stream takes the group's `rtc_port` and shares the camera's topic.
  EXPECT_EQ(rgb->topic, config.topic);
  EXPECT_EQ(camera->status(), SensorStatus::UNINITIALIZED);  // no device touched yet
}

TEST(SensorFactoryTest, UnknownClassPathsAndStrayArgumentsAreRefused) {
  Json camera = SensorManager::_prepare_sensor_config("base_front_camera", camera_group());
  // Four refusals: an unregistered class path raises `ImportError` naming the path; a stray
  // top-level argument raises `TypeError`; a record without `_target_` raises `ValueError`; a
  // nested configuration record given to `instantiate_sensor` raises `TypeError`.
  camera["_target_"] = "korvane.sensors.cameras.nowhere.Camera";
  try {
    instantiate(camera);
    FAIL() << "no error";
  } catch (const ImportError& error) {
    EXPECT_STREQ(error.what(), "Unknown sensor class: korvane.sensors.cameras.nowhere.Camera");
  }
  Json lidar = SensorManager::_prepare_sensor_config("lidar", lidar_group());
  lidar["scan_callback"] = nullptr;
  EXPECT_THROW(instantiate(lidar), TypeError);
  EXPECT_THROW(instantiate(Json{{"config", 1}}), ValueError);
  // A configuration record names no sensor.
  EXPECT_THROW(instantiate_sensor(lidar["config"]), TypeError);
}

}  // namespace
}  // namespace korvane
