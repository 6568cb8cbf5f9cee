#pragma once
// The configuration tree: the typed intermediate form through which a configuration is merged
// with files and mappings, updated by dotted keys and turned into plain mappings. A typed tree
// holds its own copy of a record, so every node knows its declared type from the record kind's
// field declarations (base.hpp); an untyped tree holds a plain mapping. The operations share no
// state and may run on any thread; a tree itself is not synchronised.
//
// Type rules for values laid onto a typed node: a text field takes a text; an integer field takes
// an integer, or a real number with no fractional part; a real field takes an integer or a real
// number; a boolean field takes a boolean only (a boolean is never a number, nor a number a
// boolean); an optional field also takes null; a sensor slot takes a mapping (building the group
// from its kind's defaults when the slot is absent) or null (the slot becomes absent). A text
// field holding MISSING is unset and stays so through every operation.
//
// Errors: a key that names no field is a KeyError naming the key and its full dotted path; a
// value that its field cannot hold is a ValueError naming the full key and the value.

#include "korvane/config/base.hpp"

#include <nlohmann/json.hpp>

#include <string_view>
#include <variant>

namespace korvane {

// A typed configuration tree. Owns a copy of a RobotSensorsConfig or of one group record, made by
// config_tree_from_record or merge_config_trees; changing it never reaches the record it came
// from. Plain value type: one thread at a time.
class ConfigTree {
 public:
  using Root = std::variant<RobotSensorsConfig, SensorGroupConfig, CameraGroupConfig,
                            ZEDCameraGroupConfig, Lidar2DGroupConfig>;

  explicit ConfigTree(Root root) : _root(std::move(root)) {}

  const Root& root() const { return _root; }
  Root& root() { return _root; }

 private:
  Root _root;
};

// An untyped configuration tree: a plain nested mapping (or whatever a file held: the merge is
// what refuses a document that is no mapping).
struct UntypedConfigTree {
  nlohmann::ordered_json root;
};

ConfigTree config_tree_from_record(const RobotSensorsConfig& record);
// Typed by the record's own kind (a CameraGroupConfig seen through its base stays one).
ConfigTree config_tree_from_record(const SensorGroupConfig& record);

UntypedConfigTree config_tree_from_mapping(const nlohmann::ordered_json& mapping);

// The base with the overlay laid over it, key by key in the overlay's order; keys the overlay
// does not name keep the base's values. The base is never changed.
ConfigTree merge_config_trees(const ConfigTree& base, const UntypedConfigTree& overlay);

// Sets `value` (boolean, integer, real number, text or null) at the dotted `key`; a path through
// an absent sensor slot builds the slot's group from its kind's defaults first. On error the tree
// is left exactly as it was.
void update_config_tree(ConfigTree& tree, std::string_view key,
                        const nlohmann::ordered_json& value);

// The RobotSensorsConfig that the tree holds; TypeError for the tree of a group record.
RobotSensorsConfig config_tree_to_record(const ConfigTree& tree);

// Every declared field once, in field order, `_target_` included; absent slots and absent
// optional values are null, unset texts MISSING. The mapping is new.
nlohmann::ordered_json config_tree_to_mapping(const ConfigTree& tree);

}  // namespace korvane
