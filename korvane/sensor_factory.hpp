#pragma once
// The sensor factory: builds the object that a sensor launch record names by its "_target_"
// class path, with the record's other keys as named constructor arguments. A value that is itself
// a map holding "_target_" is built first, so a sensor's configuration exists, validated, before
// the sensor's constructor runs.
//
// The registry holds the class paths of the sensors that this library has, registered explicitly
// in sensor_factory.cpp (a linker cannot drop them). Stateless after construction; the shared
// registry is built once and is then read-only, so any thread may call it.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/core/config_fields.hpp"
#include "korvane/launch_record.hpp"

namespace korvane {

// The named arguments of one constructor call: plain values, or objects built from nested records.
class FactoryArguments {
 public:
  void add(std::string name, LaunchRecord value);
  void add_built(std::string name, std::any object);

  // The plain values, in record order.
  const LaunchRecord& values() const { return _values; }
  // The plain values with enumeration members in their qualified text form, as configuration
  // records read them.
  LaunchRecord plain_values() const;
  // The object built for `name`; TypeError when there is none of that type.
  template <class T>
  std::shared_ptr<T> built(const std::string& name) const {
    const auto it = _built.find(name);
    if (it == _built.end()) missing(name);
    if (const auto* object = std::any_cast<std::shared_ptr<T>>(&it->second)) return *object;
    wrong_type(name);
  }
  // TypeError naming the first argument outside `accepted`.
  void expect_only(const std::string& class_path, const std::vector<std::string>& accepted) const;

 private:
  [[noreturn]] static void missing(const std::string& name);
  [[noreturn]] static void wrong_type(const std::string& name);

  LaunchRecord _values = LaunchRecord::object();
  std::map<std::string, std::any> _built;
  std::vector<std::string> _order;
};

class SensorFactory {
 public:
  // Returns a std::shared_ptr to what it builds, in a std::any.
  using Builder = std::function<std::any(const FactoryArguments&)>;

  void register_class(std::string class_path, Builder builder);
  bool has_class(const std::string& class_path) const;

  // Builds what `record` names; ImportError for a class path outside the registry, and every
  // error of a constructor or a validation as it is raised.
  std::any instantiate(const LaunchRecord& record) const;

 private:
  std::map<std::string, Builder> _builders;
};

// Registers a configuration record kind, built from its named fields by its ConfigSchema.
template <class Config>
void register_config(SensorFactory& factory, std::string_view class_path) {
  factory.register_class(std::string(class_path), [](const FactoryArguments& arguments) {
    return std::any(config_from_json<Config>(arguments.plain_values()));
  });
}

// Registers a sensor whose only argument is its configuration record.
template <class Sensor, class Config>
void register_sensor(SensorFactory& factory, std::string_view class_path) {
  const std::string class_name(class_path.substr(class_path.rfind('.') + 1));
  factory.register_class(std::string(class_path), [class_name](const FactoryArguments& arguments) {
    arguments.expect_only(class_name, {"config"});
    std::shared_ptr<BaseSensor> sensor =
        std::make_shared<Sensor>(arguments.built<Config>("config"));
    return std::any(sensor);
  });
}

// The registry of every sensor class of this library.
const SensorFactory& sensor_factory();

// instantiate() of the shared registry.
std::any instantiate(const LaunchRecord& record);
// instantiate() for a record that names a sensor class; TypeError when it names something else.
std::shared_ptr<BaseSensor> instantiate_sensor(const LaunchRecord& record);

}  // namespace korvane
