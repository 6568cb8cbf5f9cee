/*
 * Carries out the record methods declared in base.hpp. Kind names come from each kind's
 * RecordSchema. The dictionary conversions go through a configuration tree. The per-slot queries
 * and switches walk the slots with for_each_sensor_slot in schema order.
 */
#include "korvane/config/base.hpp"

#include "korvane/config/config_tree.hpp"

namespace korvane {

std::string_view SensorGroupConfig::kind_name() const {
  return RecordSchema<SensorGroupConfig>::name;
}
std::string_view CameraGroupConfig::kind_name() const {
  return RecordSchema<CameraGroupConfig>::name;
}
std::string_view ZEDCameraGroupConfig::kind_name() const {
  return RecordSchema<ZEDCameraGroupConfig>::name;
}
std::string_view Lidar2DGroupConfig::kind_name() const {
  return RecordSchema<Lidar2DGroupConfig>::name;
}

// Copies the record into a tree and reads it back out as a mapping, so the export and from_dict
// share one field order and one set of type rules.
nlohmann::ordered_json RobotSensorsConfig::to_dict() const {
  return config_tree_to_mapping(config_tree_from_record(*this));
}

// Merging onto an all-default tree means absent keys keep their defaults: {"lidar": {"enable":
// true}} yields one present slot, a default Lidar2DGroupConfig with enable true and name still
// MISSING, and robot_model "unknown".
RobotSensorsConfig RobotSensorsConfig::from_dict(const nlohmann::ordered_json& config_dict) {
  return config_tree_to_record(merge_config_trees(config_tree_from_record(RobotSensorsConfig{}),
                                                  config_tree_from_mapping(config_dict)));
}

std::vector<std::string> RobotSensorsConfig::get_enabled_sensors() const {
  std::vector<std::string> enabled;
  for_each_sensor_slot(*this, [&](std::string_view slot_name, const auto& slot) {
    if (slot && slot->enable) enabled.emplace_back(slot_name);
  });
  return enabled;
}

// Visits every slot rather than stopping at the match; slot names are distinct, so at most one
// visit sets found. The pointer points into this record's optional and stays valid while that slot
// is present.
SensorGroupConfig* RobotSensorsConfig::find_group(std::string_view slot_name) {
  SensorGroupConfig* found = nullptr;
  for_each_sensor_slot(*this, [&](std::string_view name, auto& slot) {
    if (name == slot_name && slot) found = &*slot;
  });
  return found;
}

// The non-const walk only takes an address, so going through it changes nothing.
const SensorGroupConfig* RobotSensorsConfig::find_group(std::string_view slot_name) const {
  return const_cast<RobotSensorsConfig*>(this)->find_group(slot_name);
}

void RobotSensorsConfig::enable_sensor(std::string_view sensor_name) {
  if (auto* group = find_group(sensor_name)) group->enable = true;
}

void RobotSensorsConfig::disable_sensor(std::string_view sensor_name) {
  if (auto* group = find_group(sensor_name)) group->enable = false;
}

void RobotSensorsConfig::enable_all_sensors() {
  for_each_sensor_slot(*this, [](std::string_view, auto& slot) {
    if (slot) slot->enable = true;
  });
}

// Picks the four base USB camera slots by member, not by name; absent ones stay absent.
void RobotSensorsConfig::enable_base_cameras() {
  for (auto* slot :
       {&base_front_camera, &base_back_camera, &base_left_camera, &base_right_camera}) {
    if (*slot) (*slot)->enable = true;
  }
}

void RobotSensorsConfig::disable_all_sensors() {
  for_each_sensor_slot(*this, [](std::string_view, auto& slot) {
    if (slot) slot->enable = false;
  });
}

RobotSensorsConfig get_default_config() { return RobotSensorsConfig{}; }

}  // namespace korvane
