#pragma once
// The robot's sensor configuration as typed records: one group record per sensor family and
// RobotSensorsConfig with its eight sensor slots. Records are plain data with in-class defaults;
// they validate nothing. Each record kind declares its fields once, in order, in its
// RecordSchema below: the configuration tree, the YAML file, the JSON export, to_dict/from_dict
// and the sensor launch records all walk that one declaration. Not thread-safe: a record is built
// and changed on one thread.

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "korvane/config/sensor_classes.hpp"

namespace korvane {

// The value that a mandatory text field holds while none has been given; also its written form in
// mappings and files. A text field that holds it is unset.
inline constexpr std::string_view MISSING = "???";

inline bool is_missing(std::string_view text) { return text == MISSING; }

// Base of every sensor group: which sensor class the group configures and whether it is started.
struct SensorGroupConfig {
  SensorGroupConfig() = default;
  SensorGroupConfig(const SensorGroupConfig&) = default;
  SensorGroupConfig& operator=(const SensorGroupConfig&) = default;
  virtual ~SensorGroupConfig() = default;

  // The record kind's name ("CameraGroupConfig").
  virtual std::string_view kind_name() const;

  bool operator==(const SensorGroupConfig&) const = default;

  std::string _target_ = std::string(MISSING);
  bool enable = false;

 protected:
  explicit SensorGroupConfig(std::string_view target) : _target_(target) {}
};

// USB RGB camera group.
struct CameraGroupConfig : SensorGroupConfig {
  CameraGroupConfig() : SensorGroupConfig(RGB_CAMERA_CLASS) {}
  std::string_view kind_name() const override;
  bool operator==(const CameraGroupConfig&) const = default;

  std::string name = std::string(MISSING);
  std::string topic = std::string(MISSING);
  int width = 640;
  int height = 480;
  double fps = 30.0;
  int device_id = 0;
  std::string publish_mode = "RTC";
  bool qos_reliable = false;
  std::string qos_priority = "data";
  int jpeg_quality = 90;
  std::optional<int> rtc_port;
};

// Stereo depth camera group; shares only name, topic, fps and publish_mode with the USB camera.
struct ZEDCameraGroupConfig : SensorGroupConfig {
  ZEDCameraGroupConfig() : SensorGroupConfig(ZED_CAMERA_CLASS) {}
  std::string_view kind_name() const override;
  bool operator==(const ZEDCameraGroupConfig&) const = default;

  std::string name = std::string(MISSING);
  std::string topic = std::string(MISSING);
  int camera_id = 0;
  std::string resolution = "HD1080";
  double fps = 30.0;
  std::string depth_mode = "NEURAL";
  double depth_min = 0.3;
  double depth_max = 20.0;
  bool enable_imu = true;
  int imu_rate = 100;
  std::string imu_reference = "current";
  std::string publish_mode = "ZENOH";
  int exposure_time = -1;
  int analog_gain = -1;
  int digital_gain = -1;
  bool auto_exposure_gain = true;
  bool whitebalance_auto = true;
  bool enable_left_rgb = true;
  bool enable_right_rgb = true;
  bool enable_depth = true;
  std::optional<int> left_rtc_port;
  std::optional<int> right_rtc_port;
};

// 2D lidar group.
struct Lidar2DGroupConfig : SensorGroupConfig {
  Lidar2DGroupConfig() : SensorGroupConfig(RP_LIDAR_SENSOR_CLASS) {}
  std::string_view kind_name() const override;
  bool operator==(const Lidar2DGroupConfig&) const = default;

  std::string name = std::string(MISSING);
  std::string topic = std::string(MISSING);
  std::optional<std::string> serial_port;
  int serial_baudrate = 1000000;
  std::optional<std::string> udp_ip;
  int udp_port = 8089;
  double rate = 10.0;
  int min_quality = 15;
  double max_range = 12.0;
  bool enable_filtering = true;
  bool enable_smoothing = false;
  int downsample_factor = 1;
  bool qos_reliable = false;
};

// The whole sensor configuration of one robot: eight sensor slots, each holding a group of a
// fixed kind or nothing, and the robot model it was made for. Slot names (not the groups' own
// names) are the sensors' keys everywhere else, and the slot order is the start order.
struct RobotSensorsConfig {
  bool operator==(const RobotSensorsConfig&) const = default;

  // The whole configuration as a plain nested mapping in field order, `_target_` keys included;
  // an absent slot is null, an unset mandatory field holds MISSING.
  nlohmann::ordered_json to_dict() const;
  // A new configuration: the defaults with `config_dict` merged over them. Raises as the merge
  // of the configuration tree raises.
  static RobotSensorsConfig from_dict(const nlohmann::ordered_json& config_dict);

  // Slot names of the present groups whose `enable` is true, in slot order.
  std::vector<std::string> get_enabled_sensors() const;
  // Names that are no slot, and absent slots, change nothing.
  void enable_sensor(std::string_view sensor_name);
  void disable_sensor(std::string_view sensor_name);
  void enable_all_sensors();
  void enable_base_cameras();
  void disable_all_sensors();

  // The group held by the slot named `slot_name`; nullptr when the slot is absent or no slot has
  // that name.
  SensorGroupConfig* find_group(std::string_view slot_name);
  const SensorGroupConfig* find_group(std::string_view slot_name) const;

  std::optional<ZEDCameraGroupConfig> left_wrist_camera;
  std::optional<ZEDCameraGroupConfig> right_wrist_camera;
  std::optional<CameraGroupConfig> base_front_camera;
  std::optional<CameraGroupConfig> base_back_camera;
  std::optional<CameraGroupConfig> base_left_camera;
  std::optional<CameraGroupConfig> base_right_camera;
  std::optional<ZEDCameraGroupConfig> head_camera;
  std::optional<Lidar2DGroupConfig> lidar;
  std::string robot_model = "unknown";
};

// A new configuration with every slot absent and robot_model "unknown".
RobotSensorsConfig get_default_config();

// ---------------------------------------------------------------------------------------------
// Field declarations.
//
// A field is its name and a pointer to its member; the member's C++ type is its declared type:
// text (std::string), integer (int), real number (double), boolean (bool), optional integer or
// text (std::optional<int>, std::optional<std::string>), or a sensor slot holding a group kind or
// nothing (std::optional<CameraGroupConfig> ...). Walk a record's fields with std::visit:
//   for (const auto& field : RecordSchema<CameraGroupConfig>::fields)
//     std::visit([&](auto member) { use(field.name, record.*member); }, field.member);

template <class Record>
using FieldMember =
    std::variant<std::string Record::*, int Record::*, double Record::*, bool Record::*,
                 std::optional<int> Record::*, std::optional<std::string> Record::*,
                 std::optional<CameraGroupConfig> Record::*,
                 std::optional<ZEDCameraGroupConfig> Record::*,
                 std::optional<Lidar2DGroupConfig> Record::*>;

template <class Record>
struct Field {
  std::string_view name;
  FieldMember<Record> member;
};

// Specialised for every record kind: its name and its fields in declaration order, inherited
// fields first.
template <class Record>
struct RecordSchema;

template <>
struct RecordSchema<SensorGroupConfig> {
  using R = SensorGroupConfig;
  static constexpr std::string_view name = "SensorGroupConfig";
  static constexpr std::array<Field<R>, 2> fields{{
      {"_target_", &R::_target_},
      {"enable", &R::enable},
  }};
};

template <>
struct RecordSchema<CameraGroupConfig> {
  using R = CameraGroupConfig;
  static constexpr std::string_view name = "CameraGroupConfig";
  static constexpr std::array<Field<R>, 13> fields{{
      {"_target_", &R::_target_},
      {"enable", &R::enable},
      {"name", &R::name},
      {"topic", &R::topic},
      {"width", &R::width},
      {"height", &R::height},
      {"fps", &R::fps},
      {"device_id", &R::device_id},
      {"publish_mode", &R::publish_mode},
      {"qos_reliable", &R::qos_reliable},
      {"qos_priority", &R::qos_priority},
      {"jpeg_quality", &R::jpeg_quality},
      {"rtc_port", &R::rtc_port},
  }};
};

template <>
struct RecordSchema<ZEDCameraGroupConfig> {
  using R = ZEDCameraGroupConfig;
  static constexpr std::string_view name = "ZEDCameraGroupConfig";
  static constexpr std::array<Field<R>, 24> fields{{
      {"_target_", &R::_target_},
      {"enable", &R::enable},
      {"name", &R::name},
      {"topic", &R::topic},
      {"camera_id", &R::camera_id},
      {"resolution", &R::resolution},
      {"fps", &R::fps},
      {"depth_mode", &R::depth_mode},
      {"depth_min", &R::depth_min},
      {"depth_max", &R::depth_max},
      {"enable_imu", &R::enable_imu},
      {"imu_rate", &R::imu_rate},
      {"imu_reference", &R::imu_reference},
      {"publish_mode", &R::publish_mode},
      {"exposure_time", &R::exposure_time},
      {"analog_gain", &R::analog_gain},
      {"digital_gain", &R::digital_gain},
      {"auto_exposure_gain", &R::auto_exposure_gain},
      {"whitebalance_auto", &R::whitebalance_auto},
      {"enable_left_rgb", &R::enable_left_rgb},
      {"enable_right_rgb", &R::enable_right_rgb},
      {"enable_depth", &R::enable_depth},
      {"left_rtc_port", &R::left_rtc_port},
      {"right_rtc_port", &R::right_rtc_port},
  }};
};

template <>
struct RecordSchema<Lidar2DGroupConfig> {
  using R = Lidar2DGroupConfig;
  static constexpr std::string_view name = "Lidar2DGroupConfig";
  static constexpr std::array<Field<R>, 15> fields{{
      {"_target_", &R::_target_},
      {"enable", &R::enable},
      {"name", &R::name},
      {"topic", &R::topic},
      {"serial_port", &R::serial_port},
      {"serial_baudrate", &R::serial_baudrate},
      {"udp_ip", &R::udp_ip},
      {"udp_port", &R::udp_port},
      {"rate", &R::rate},
      {"min_quality", &R::min_quality},
      {"max_range", &R::max_range},
      {"enable_filtering", &R::enable_filtering},
      {"enable_smoothing", &R::enable_smoothing},
      {"downsample_factor", &R::downsample_factor},
      {"qos_reliable", &R::qos_reliable},
  }};
};

// The first eight fields are the sensor slots; robot_model is the one field that is no slot.
template <>
struct RecordSchema<RobotSensorsConfig> {
  using R = RobotSensorsConfig;
  static constexpr std::string_view name = "RobotSensorsConfig";
  static constexpr std::array<Field<R>, 9> fields{{
      {"left_wrist_camera", &R::left_wrist_camera},
      {"right_wrist_camera", &R::right_wrist_camera},
      {"base_front_camera", &R::base_front_camera},
      {"base_back_camera", &R::base_back_camera},
      {"base_left_camera", &R::base_left_camera},
      {"base_right_camera", &R::base_right_camera},
      {"head_camera", &R::head_camera},
      {"lidar", &R::lidar},
      {"robot_model", &R::robot_model},
  }};
};

// A sensor slot's type: std::optional of a group kind.
template <class T>
struct is_sensor_slot : std::false_type {};
template <class Group>
struct is_sensor_slot<std::optional<Group>> : std::is_base_of<SensorGroupConfig, Group> {};

// Calls `visit(slot_name, slot)` for each of the eight sensor slots in field order, where `slot`
// is the slot's std::optional<Kind> (const when `config` is).
template <class Config, class Visit>
requires std::is_same_v<std::remove_const_t<Config>, RobotSensorsConfig>
void for_each_sensor_slot(Config& config, Visit&& visit) {
  for (const auto& field : RecordSchema<RobotSensorsConfig>::fields) {
    std::visit(
        [&](auto member) {
          if constexpr (is_sensor_slot<std::remove_cvref_t<decltype(config.*member)>>::value) {
            visit(field.name, config.*member);
          }
        },
        field.member);
  }
}

}  // namespace korvane
