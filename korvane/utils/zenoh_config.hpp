#pragma once
// Locates the bus configuration file and exports it in QUILNET_ZENOH_CONFIG, so that the
// launching process and every sensor process started after it use the same bus configuration.
// setup_zenoh_config writes the process environment: call it early, on the main flow, before any
// thread reads the environment and before sensor processes start. Never raises for a missing
// variable, folder or file.

#include <filesystem>
#include <optional>

namespace korvane {

// The existing path named by QUILNET_ZENOH_CONFIG (an empty value is the current folder), else
// the first "zenoh_peer_config.json5" found at any depth below ~/.pellmor/comm/zenoh, else
// nullopt. Logs what it decides.
std::optional<std::filesystem::path> get_zenoh_config_path();

// Leaves a QUILNET_ZENOH_CONFIG that is present untouched; otherwise sets it to the file that
// get_zenoh_config_path finds, if any.
void setup_zenoh_config();

}  // namespace korvane
