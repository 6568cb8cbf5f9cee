#include "korvane/sensor_factory.hpp"

#include <algorithm>

#include "korvane/core/base.hpp"
#include "korvane/sensors/cameras/rtc_config.hpp"
#include "korvane/sensors/lidar/rplidar.hpp"
#include "korvane/utils/errors.hpp"

namespace korvane {
namespace {

constexpr const char* kTarget = "_target_";

bool names_a_class(const LaunchRecord& value) {
  return value.is_object() && value.contains(kTarget) && value.at(kTarget).is_string();
}

// Plain configuration fields, with enumeration members in their qualified text form.
LaunchRecord plain_fields(const LaunchRecord& values) {
  LaunchRecord fields = LaunchRecord::object();
  for (const auto& [name, value] : values.items()) {
    if (value.is_object() && value.contains(kEnumTag)) {
      fields[name] = value.at(std::string(kEnumTag));
    } else {
      fields[name] = value;
    }
  }
  return fields;
}

void register_lidar(SensorFactory& factory) {
  factory.register_class("korvane.sensors.lidar.rplidar.RPLidarConfig",
                         [](const FactoryArguments& arguments) -> std::any {
                           return rplidar_config_from_json(plain_fields(arguments.values()));
                         });
  factory.register_class("korvane.sensors.lidar.rplidar.RPLidarSensor",
                         [](const FactoryArguments& arguments) -> std::any {
                           arguments.expect_only("RPLidarSensor", {"config"});
                           std::shared_ptr<BaseSensor> sensor = std::make_shared<RPLidarSensor>(
                               arguments.built<RPLidarConfig>("config"));
                           return sensor;
                         });
}

// Each sensor driver of the library registers its classes here. This is where the drivers load:
// a driver whose vendor library is missing says so now, not when the library is.
SensorFactory make_registry() {
  rplidar_available();
  webrtc_available();
  SensorFactory factory;
  register_lidar(factory);
  return factory;
}

}  // namespace

void FactoryArguments::add(std::string name, LaunchRecord value) {
  order_.push_back(name);
  values_[std::move(name)] = std::move(value);
}

void FactoryArguments::add_built(std::string name, std::any object) {
  order_.push_back(name);
  built_[std::move(name)] = std::move(object);
}

void FactoryArguments::expect_only(const std::string& class_path,
                                   const std::vector<std::string>& accepted) const {
  for (const auto& name : order_) {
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
  builders_[std::move(class_path)] = std::move(builder);
}

bool SensorFactory::has_class(const std::string& class_path) const {
  return builders_.contains(class_path);
}

std::any SensorFactory::instantiate(const LaunchRecord& record) const {
  if (!names_a_class(record)) throw ValueError("Launch record has no \"_target_\" class path");
  const auto class_path = record.at(kTarget).get<std::string>();
  const auto builder = builders_.find(class_path);
  if (builder == builders_.end()) throw ImportError("Unknown sensor class: " + class_path);
  FactoryArguments arguments;
  for (const auto& [name, value] : record.items()) {
    if (name == kTarget) continue;
    if (names_a_class(value)) {
      arguments.add_built(name, instantiate(value));
    } else {
      arguments.add(name, value);
    }
  }
  return builder->second(arguments);
}

const SensorFactory& sensor_factory() {
  static const SensorFactory registry = make_registry();
  return registry;
}

std::any instantiate(const LaunchRecord& record) { return sensor_factory().instantiate(record); }

std::shared_ptr<BaseSensor> instantiate_sensor(const LaunchRecord& record) {
  auto built = instantiate(record);
  if (auto* sensor = std::any_cast<std::shared_ptr<BaseSensor>>(&built)) return *sensor;
  throw TypeError("Launch record does not name a sensor class: " +
                  record.value(kTarget, std::string()));
}

}  // namespace korvane
