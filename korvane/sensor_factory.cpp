/*
 * Builds sensors and their configuration records from launch records. A registry maps class paths
 * to builder functions. instantiate walks a record and builds every nested value that names a
 * class first, depth first, passing it on as a built object, while every other value passes as
 * plain JSON. It then calls the builder of the outer class. The shared registry is built once, on
 * first use, after the drivers' vendor libraries are probed.
 */
#include "korvane/sensor_factory.hpp"

#include <algorithm>

#include "korvane/config/sensor_classes.hpp"
#include "korvane/core/base.hpp"
#include "korvane/sensors/cameras/rgb.hpp"
#include "korvane/sensors/cameras/rtc_config.hpp"
#include "korvane/sensors/cameras/zed.hpp"
#include "korvane/sensors/lidar/rplidar.hpp"
#include "korvane/utils/errors.hpp"

namespace korvane {
namespace {

constexpr const char* TARGET = "_target_";

bool names_a_class(const LaunchRecord& value) {
  // A "_target_" key whose value is not a string does not make a nested record, so such a value is
  // passed as a plain argument.
  return value.is_object() && value.contains(TARGET) && value.at(TARGET).is_string();
}

void register_lidar(SensorFactory& factory) {
  register_config<RPLidarConfig>(factory, RP_LIDAR_CONFIG_CLASS);
  register_sensor<RPLidarSensor, RPLidarConfig>(factory, RP_LIDAR_SENSOR_CLASS);
}

// The stereo camera takes its configuration and, by name, its two WebRTC ports and three stream
// switches; a missing argument takes the constructor's default.
std::any make_zed_camera(const FactoryArguments& arguments) {
  arguments.expect_only("ZEDCamera", {"config", "left_rtc_port", "right_rtc_port",
                                      "enable_left_rgb", "enable_right_rgb", "enable_depth"});
  // Enumeration members are already turned back into their qualified text here, before any field
  // is read.
  const auto values = arguments.plain_values();
  // T is deduced from the fallback. An absent port yields an empty optional<int>, and an absent
  // switch yields the given bool. A present value is read by FieldReader<T>, with the class and
  // argument name given for its errors.
  const auto argument = [&]<class T>(const char* name, T fallback) {
    if (!values.contains(name)) return fallback;
    return FieldReader<T>::read({"ZEDCamera", name}, values.at(name));
  };
  // Held as shared_ptr<BaseSensor> rather than shared_ptr<ZEDCamera> because instantiate_sensor
  // any_casts to exactly that type, and any_cast matches only the exact held type.
  std::shared_ptr<BaseSensor> sensor = std::make_shared<ZEDCamera>(
      arguments.built<ZEDCameraConfig>("config"), argument("left_rtc_port", std::optional<int>()),
      argument("right_rtc_port", std::optional<int>()), argument("enable_left_rgb", true),
      argument("enable_right_rgb", false), argument("enable_depth", true));
  return sensor;
}

void register_zed_camera(SensorFactory& factory) {
  register_config<ZEDCameraConfig>(factory, ZED_CAMERA_CONFIG_CLASS);
  factory.register_class(std::string(ZED_CAMERA_CLASS), make_zed_camera);
}

void register_rgb_camera(SensorFactory& factory) {
  register_config<RGBCameraConfig>(factory, RGB_CAMERA_CONFIG_CLASS);
  register_sensor<RGBCamera, RGBCameraConfig>(factory, RGB_CAMERA_CLASS);
}

// Each sensor driver of the library registers its classes here. This is where the drivers load:
// a driver whose vendor library is missing says so now, not when the library is.
SensorFactory make_registry() {
  // The probes run before any registration. If one throws, the exception leaves the static
  // initialization in sensor_factory unfinished, and the next call to sensor_factory tries it
  // again.
  rplidar_available();
  zed_available();
  webrtc_available();
  SensorFactory factory;
  register_zed_camera(factory);
  register_rgb_camera(factory);
  register_lidar(factory);
  return factory;
}

}  // namespace

void FactoryArguments::add(std::string name, LaunchRecord value) {
  // _order keeps every name, plain or built, in record order, which is the order in which
  // expect_only reports unexpected names.
  _order.push_back(name);
  _values[std::move(name)] = std::move(value);
}

LaunchRecord FactoryArguments::plain_values() const {
  LaunchRecord fields = LaunchRecord::object();
  for (const auto& [name, value] : _values.items()) {
    // An object holding ENUM_TAG is replaced by the tag's text, so {"__enum__":
    // "SensorType.LIDAR"} becomes "SensorType.LIDAR". Every other value is copied as it is.
    const bool tagged = value.is_object() && value.contains(ENUM_TAG);
    fields[name] = tagged ? value.at(std::string(ENUM_TAG)) : value;
  }
  return fields;
}

void FactoryArguments::add_built(std::string name, std::any object) {
  _order.push_back(name);
  _built[std::move(name)] = std::move(object);
}

void FactoryArguments::expect_only(const std::string& class_path,
                                   const std::vector<std::string>& accepted) const {
  for (const auto& name : _order) {
    // Names are checked in record order, so when two arguments are unexpected the error names the
    // earlier one.
    if (std::find(accepted.begin(), accepted.end(), name) == accepted.end()) {
      throw TypeError(class_path + " got an unexpected keyword argument '" + name + "'");
    }
  }
}

void FactoryArguments::missing(const std::string& name) {
  throw TypeError("missing required argument: '" + name + "'");
}

void FactoryArguments::wrong_type(const std::string& name) {
  throw TypeError("argument '" + name + "' is not of the expected class");
}

void SensorFactory::register_class(std::string class_path, Builder builder) {
  _builders[std::move(class_path)] = std::move(builder);
}

bool SensorFactory::has_class(const std::string& class_path) const {
  return _builders.contains(class_path);
}

std::any SensorFactory::instantiate(const LaunchRecord& record) const {
  // This check comes before the lookup, so a record without a class path fails with ValueError
  // rather than ImportError.
  if (!names_a_class(record)) throw ValueError("Launch record has no \"_target_\" class path");
  const auto class_path = record.at(TARGET).get<std::string>();
  const auto builder = _builders.find(class_path);
  if (builder == _builders.end()) throw ImportError("Unknown sensor class: " + class_path);
  FactoryArguments arguments;
  for (const auto& [name, value] : record.items()) {
    if (name == TARGET) continue;
    if (names_a_class(value)) {
      // A nested record goes through this same registry and is fully built, with its own nested
      // records, before the outer builder runs. An exception raised there ends the whole call.
      arguments.add_built(name, instantiate(value));
    } else {
      arguments.add(name, value);
    }
  }
  return builder->second(arguments);
}

const SensorFactory& sensor_factory() {
  // A function-local static: the language runs its initialization once, even under concurrent
  // first calls, and the registry is only read afterwards.
  static const SensorFactory registry = make_registry();
  return registry;
}

std::any instantiate(const LaunchRecord& record) { return sensor_factory().instantiate(record); }

std::shared_ptr<BaseSensor> instantiate_sensor(const LaunchRecord& record) {
  auto built = instantiate(record);
  // The pointer form of any_cast returns null instead of throwing when the held type differs, for
  // example for a record that names a configuration class.
  if (auto* sensor = std::any_cast<std::shared_ptr<BaseSensor>>(&built)) return *sensor;
  throw TypeError("Launch record does not name a sensor class: " +
                  record.value(TARGET, std::string()));
}

}  // namespace korvane
