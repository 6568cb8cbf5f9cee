#pragma once
// The sensor configuration file (YAML): finding it on the search list, reading it, laying it over
// a preset or an empty configuration, applying the command line's dotted `key=value` overrides,
// and saving a configuration. No state of its own; the search list reads the environment and the
// current folder at every call. Any thread, though the environment and the current folder are the
// process's.

#include "korvane/config/base.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

// The YAML document of the file as plain data; an empty mapping for an empty document (only a
// null document is replaced). FileNotFoundError "Configuration file not found: <path>" when
// nothing exists there; OSError when it cannot be read or is no regular file (a FIFO or a device
// would block or never end); ValueError naming file, line and column for malformed YAML.
nlohmann::ordered_json load_yaml_config(const std::filesystem::path& config_path);

// Writes `config` as a sensor configuration file: every field in field order except `_target_`,
// absent values as null. The folder is created when missing. The file is replaced atomically: a
// temporary file beside the real target (a symbolic link is followed) takes the target's
// permissions and is renamed over it, so a failure never leaves a half-written file. Logs
// "Configuration saved to: <path>".
void save_yaml_config(const RobotSensorsConfig& config, const std::filesystem::path& output_path);

// `base_config` with `yaml_config` laid over it (the configuration tree's merge rules).
RobotSensorsConfig merge_configs(const RobotSensorsConfig& base_config,
                                 const nlohmann::ordered_json& yaml_config);

// The preset of `robot_model` (an empty configuration when absent or empty), then the file, then
// the override mapping, each later layer winning for what it names.
RobotSensorsConfig load_config(
    const std::optional<std::string>& robot_model = std::nullopt,
    const std::optional<std::filesystem::path>& config_file = std::nullopt,
    const std::optional<nlohmann::ordered_json>& overrides = std::nullopt);

// Applies each "key=value" expression in order. An expression that cannot be applied is logged
// and skipped; the ones before it stay.
RobotSensorsConfig apply_overrides(const RobotSensorsConfig& config,
                                   const std::vector<std::string>& overrides);

// ./korvane.yaml, ./config.yaml, ~/.pellmor/sensors/config.yaml, /etc/pellmor/sensors/config.yaml,
// preceded by KORVANE_CONFIG when that is set and not empty.
std::vector<std::filesystem::path> get_default_config_paths();

// The first path of the search list at which something exists (logged), else nullopt.
std::optional<std::filesystem::path> find_config_file();

}  // namespace korvane
