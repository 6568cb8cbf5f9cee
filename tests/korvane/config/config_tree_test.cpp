/*
 * Tests the config tree operations: building a tree from a record or a parsed mapping, merging an
 * overlay tree onto a base, setting one dotted key, and turning a tree back into a record or
 * mapping. Most tests are tables of cases. Each case gives an overlay or key and either a change
 * to apply to a copy of the base, or the exact error text and kind. The failure tests also check
 * that merge and update leave the base tree as it was, so a caller can keep using it after a
 * refused change.
 */
#include "korvane/config/config_tree.hpp"

#include "korvane/utils/errors.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace korvane {
namespace {

using json = nlohmann::ordered_json;

// A preset-like configuration: every slot present with its mandatory fields, all disabled.
RobotSensorsConfig complete_config() {
  RobotSensorsConfig config;
  for_each_sensor_slot(config, [](std::string_view slot_name, auto& slot) {
    slot.emplace();
    slot->name = std::string(slot_name);
    slot->topic = "topic/" + std::string(slot_name);
  });
  config.base_front_camera->rtc_port = 50004;
  config.robot_model = "tovi-1";
  return config;
}

// The base becomes one tree and the overlay JSON another; the merged tree is read back as a record
// so it can be compared with ==.
RobotSensorsConfig merged(const RobotSensorsConfig& base, const char* overlay) {
  return config_tree_to_record(merge_config_trees(config_tree_from_record(base),
                                                  config_tree_from_mapping(json::parse(overlay))));
}

TEST(MergeConfigTrees, LaysTheOverlayOverTheBase) {
  const struct {
    const char* name;
    RobotSensorsConfig base;
    const char* overlay;
    // expected_change edits a copy of the base, and the merged result must equal it, so every
    // field the overlay does not name must come out unchanged.
    std::function<void(RobotSensorsConfig&)> expected_change;
  } cases[] = {
      {"an absent slot is built from its kind's defaults", RobotSensorsConfig{},
       R"({"base_front_camera": {"enable": true}})",
       [](auto& c) {
         // Only enable differs from a fresh CameraGroupConfig; name and topic stay at the unset
         // marker.
         c.base_front_camera.emplace();
         c.base_front_camera->enable = true;
       }},
      {"a present group keeps what the overlay does not name", complete_config(),
       R"({"base_front_camera": {"enable": true}})",
       [](auto& c) { c.base_front_camera->enable = true; }},
      {"null removes a group", complete_config(), R"({"head_camera": null})",
       [](auto& c) { c.head_camera.reset(); }},
      {"an empty mapping changes nothing", complete_config(), "{}", [](auto&) {}},
      {"an empty group mapping still builds the group", RobotSensorsConfig{}, R"({"lidar": {}})",
       [](auto& c) { c.lidar.emplace(); }},
      {"integers for reals, whole reals for integers, null for optionals", complete_config(),
       R"({"lidar": {"rate": 5, "udp_port": 9000.0, "udp_ip": "10.1.2.3", "serial_port": null},
           "base_front_camera": {"rtc_port": null, "device_id": -1.0}})",
       [](auto& c) {
         // 5 is accepted for a real, and 9000.0 and -1.0 for integers, because they are whole
         // numbers; the failure table shows 1.5 refused.
         c.lidar->rate = 5.0;
         c.lidar->udp_port = 9000;
         c.lidar->udp_ip = "10.1.2.3";
         c.base_front_camera->rtc_port.reset();
         c.base_front_camera->device_id = -1;
       }},
      {"the marker leaves a text unset; _target_ may be given", complete_config(),
       R"({"lidar": {"name": "???", "_target_": "other.Sensor"}, "robot_model": "x"})",
       [](auto& c) {
         c.lidar->name = std::string(MISSING);
         c.lidar->_target_ = "other.Sensor";
         c.robot_model = "x";
       }},
  };
  for (const auto& c : cases) {
    auto expected = c.base;
    c.expected_change(expected);
    EXPECT_EQ(merged(c.base, c.overlay), expected) << c.name;
  }
}

TEST(MergeConfigTrees, RefusesKeysAndValuesNoFieldCanHold) {
  const struct {
    const char* overlay;
    // True expects KeyError, for a name no field has; false expects ValueError, for a value of the
    // wrong type, shape or range.
    bool key_error;
    // The full what() text. Among the cases: 1e12 and ±3000000000 are out of range for their
    // fields, the quoted "8089" is not turned into a number, booleans print as True and False, and
    // null prints as null.
    const char* message;
  } cases[] = {
      {R"({"lidar": {"udp_prt": 1}})", true,
       "Key 'udp_prt' is not a field of Lidar2DGroupConfig (full key: lidar.udp_prt)"},
      {R"({"cameras": null})", true,
       "Key 'cameras' is not a field of RobotSensorsConfig (full key: cameras)"},
      {R"({"lidar": {"udp_port": "fast"}})", false,
       "Value 'fast' is not an integer for key lidar.udp_port"},
      {R"({"lidar": {"udp_port": "8089"}})", false,
       "Value '8089' is not an integer for key lidar.udp_port"},
      {R"({"lidar": {"udp_port": 1.5}})", false,
       "Value 1.5 is not an integer for key lidar.udp_port"},
      {R"({"lidar": {"udp_port": 1e12}})", false,
       "Value 1000000000000.0 is out of range for key lidar.udp_port"},
      {R"({"lidar": {"serial_baudrate": 3000000000}})", false,
       "Value 3000000000 is out of range for key lidar.serial_baudrate"},
      {R"({"lidar": {"udp_port": -3000000000}})", false,
       "Value -3000000000 is out of range for key lidar.udp_port"},
      {R"({"lidar": {"udp_port": null}})", false,
       "Value null is not an integer for key lidar.udp_port"},
      {R"({"lidar": {"rate": true}})", false, "Value True is not a real number for key lidar.rate"},
      {R"({"lidar": {"enable": 1}})", false, "Value 1 is not a boolean for key lidar.enable"},
      {R"({"lidar": {"name": 5}})", false, "Value 5 is not a text for key lidar.name"},
      {R"({"lidar": {"udp_ip": 10}})", false,
       "Value 10 is not a text or null for key lidar.udp_ip"},
      {R"({"lidar": {"name": {"a": 1}}})", false,
       R"(Value {"a":1} is not a text for key lidar.name)"},
      {R"({"lidar": "on"})", false,
       "Value 'on' is not a mapping of Lidar2DGroupConfig fields or null for key lidar"},
      {R"({"robot_model": null})", false, "Value null is not a text for key robot_model"},
      {R"("text")", false, "Expected a mapping of RobotSensorsConfig fields, got 'text'"},
      {"false", false, "Expected a mapping of RobotSensorsConfig fields, got False"},
  };
  // Built once and shared by every case; the last check shows that no refused merge altered it.
  const auto base = config_tree_from_record(complete_config());
  for (const auto& c : cases) {
    try {
      merge_config_trees(base, config_tree_from_mapping(json::parse(c.overlay)));
      // Reached only if the overlay was accepted when it should have thrown.
      ADD_FAILURE() << "accepted " << c.overlay;
    } catch (const Error& error) {
      EXPECT_EQ(error.what(), std::string(c.message));
      // kind() names the error kind as text; it is checked alongside the message.
      EXPECT_STREQ(error.kind(), c.key_error ? "KeyError" : "ValueError") << c.overlay;
    }
  }
  EXPECT_EQ(config_tree_to_record(base), complete_config());
}

TEST(UpdateConfigTree, SetsTheValueAtADottedKey) {
  const struct {
    const char* key;
    json value;
    // The value is JSON. 60 for a real field and -1.0 for an integer field follow the same
    // whole-number rule as merging.
    std::function<void(RobotSensorsConfig&)> expected_change;
  } cases[] = {
      {"head_camera.fps", 60, [](auto& c) { c.head_camera->fps = 60.0; }},
      {"base_front_camera.device_id", -1.0, [](auto& c) { c.base_front_camera->device_id = -1; }},
      {"lidar.udp_port", 9001,
       [](auto& c) {
         c.lidar.emplace();
         c.lidar->udp_port = 9001;
       }},
      {"robot_model", "", [](auto& c) { c.robot_model = ""; }},
      {"head_camera.right_rtc_port", 50100, [](auto& c) { c.head_camera->right_rtc_port = 50100; }},
      {"lidar", nullptr, [](auto& c) { c.lidar.reset(); }},
  };
  for (const auto& c : cases) {
    auto base = complete_config();
    // For this key the lidar slot is made absent first, so setting a field inside it builds the
    // group from its defaults, as the emplace in the expected change shows.
    if (std::string_view(c.key) == "lidar.udp_port") base.lidar.reset();
    auto expected = base;
    c.expected_change(expected);
    auto tree = config_tree_from_record(base);
    // A key naming a slot with a null value removes the group, as the last case shows.
    update_config_tree(tree, c.key, c.value);
    EXPECT_EQ(config_tree_to_record(tree), expected) << c.key;
  }
}

TEST(UpdateConfigTree, AFailingUpdateLeavesTheTreeAsItWas) {
  const struct {
    const char* key;
    json value;
    // Error kinds are not checked here, only the message text and that the tree is left untouched.
    const char* message;
  } cases[] = {
      {"lidar.bogus", 1,
       "Key 'bogus' is not a field of Lidar2DGroupConfig (full key: lidar.bogus)"},
      {"sonar.range", 1,
       "Key 'sonar' is not a field of RobotSensorsConfig (full key: sonar.range)"},
      {"lidar.udp_port.extra", 1,
       "Key 'extra' is not a field: lidar.udp_port holds an integer, not a sensor group "
       "(full key: lidar.udp_port.extra)"},
      {"robot_model.x", "y",
       "Key 'x' is not a field: robot_model holds a text, not a sensor group (full key: "
       "robot_model.x)"},
      {"lidar.udp_port", "abc", "Value 'abc' is not an integer for key lidar.udp_port"},
      {"lidar.rate", true, "Value True is not a real number for key lidar.rate"},
      {"lidar.udp_port", nullptr, "Value null is not an integer for key lidar.udp_port"},
      {"lidar.serial_baudrate", 3000000000,
       "Value 3000000000 is out of range for key lidar.serial_baudrate"},
      {"lidar", 5, "Value 5 is not a mapping of Lidar2DGroupConfig fields or null for key lidar"},
      {"", 1, "Key '' is not a field of RobotSensorsConfig (full key: )"},
      // Through an absent group: the group is not left built.
      {"base_back_camera.nope", 1,
       "Key 'nope' is not a field of CameraGroupConfig (full key: base_back_camera.nope)"},
      {"base_back_camera.width", 2.5, "Value 2.5 is not an integer for key base_back_camera.width"},
  };
  auto base = complete_config();
  // An absent slot lets the last two cases go through a group that does not exist; the check after
  // each case shows it is not left built.
  base.base_back_camera.reset();
  for (const auto& c : cases) {
    // A fresh tree for each case, so no case can see another's result.
    auto tree = config_tree_from_record(base);
    try {
      update_config_tree(tree, c.key, c.value);
      ADD_FAILURE() << "accepted " << c.key;
    } catch (const Error& error) {
      EXPECT_EQ(error.what(), std::string(c.message));
    }
    // This holds whether or not the update threw: a failed update leaves no partial change.
    EXPECT_EQ(config_tree_to_record(tree), base) << c.key;
  }
}

TEST(ConfigTreeToMapping, KeepsUnsetFieldsAndTheGroupsOwnKind) {
  CameraGroupConfig camera;
  camera.topic = "camera/x";
  // Through a base reference the tree still takes all of the camera's fields, so the record's
  // dynamic kind decides what is written.
  const SensorGroupConfig& seen_as_base = camera;
  const auto mapping = config_tree_to_mapping(config_tree_from_record(seen_as_base));
  // 13 fields are _target_, enable, name, topic, width, height, fps, device_id, publish_mode,
  // qos_reliable, qos_priority, jpeg_quality and rtc_port, as in the camera defaults.
  EXPECT_EQ(mapping.size(), 13u);
  EXPECT_EQ(mapping["name"], "???");
  EXPECT_EQ(mapping["topic"], "camera/x");

  RobotSensorsConfig config;
  config.lidar.emplace();
  // An unset name reads back as MISSING instead of raising an error.
  EXPECT_EQ(config_tree_to_record(config_tree_from_record(config)).lidar->name, MISSING);
  // A tree built from a single group cannot be read back as a RobotSensorsConfig record.
  EXPECT_THROW(config_tree_to_record(config_tree_from_record(camera)), TypeError);
}

}  // namespace
}  // namespace korvane
