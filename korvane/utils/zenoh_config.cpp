/*
 * Chooses the bus configuration file. It takes the path in QUILNET_ZENOH_CONFIG if that path
 * exists. Otherwise it takes the first zenoh_peer_config.json5 below the user's configuration
 * folder, looking at each folder's own entries before searching its subfolders one by one in full.
 * setup_zenoh_config exports the chosen path only when the variable is absent, so child processes
 * started later inherit it.
 */
#include "korvane/utils/zenoh_config.hpp"

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "korvane/utils/files.hpp"
#include "korvane/utils/log.hpp"

namespace korvane {
namespace fs = std::filesystem;
namespace {

constexpr const char* ENV_VAR = "QUILNET_ZENOH_CONFIG";
constexpr const char* FILE_NAME = "zenoh_peer_config.json5";

fs::path user_config_dir() { return home_folder() / ".pellmor" / "comm" / "zenoh"; }

// The first entry named FILE_NAME in `folder` or below: a folder's own entries are looked at
// before its subfolders are entered. Folders that cannot be read contribute nothing; symbolic
// links to folders are not followed.
std::optional<fs::path> find_first_match(const fs::path& folder) {
  std::error_code error;
  // Unreadable folders yield no entries rather than an error.
  fs::directory_iterator entries(folder, fs::directory_options::skip_permission_denied, error);
  if (error) return std::nullopt;
  std::vector<fs::path> subfolders;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    // An error while advancing stops only this folder's listing; subfolders already seen are still
    // searched.
    if (error) break;
    if (it->path().filename() == FILE_NAME) return it->path();
    std::error_code kind_error;
    // Links to folders are left out, so a link loop cannot make the search recurse without end.
    if (it->is_directory(kind_error) && !it->is_symlink(kind_error)) {
      subfolders.push_back(it->path());
    }
  }
  // The order follows directory_iterator, which is unspecified, so which of two matches in sibling
  // subfolders wins can vary.
  for (const auto& subfolder : subfolders) {
    if (auto match = find_first_match(subfolder)) return match;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> get_zenoh_config_path() {
  if (const char* value = std::getenv(ENV_VAR)) {
    // An empty value names ".", which exists, so it is returned.
    const fs::path env_path = *value == '\0' ? fs::path(".") : fs::path(value);
    std::error_code error;
    if (fs::exists(env_path, error)) {
      log::info("Using Zenoh config from environment: {}", env_path.string());
      return env_path;
    }
    log::warning("QUILNET_ZENOH_CONFIG points to non-existent file: {}", env_path.string());
  }
  if (auto match = find_first_match(user_config_dir())) {
    log::info("Found user Zenoh config: {}", match->string());
    return match;
  }
  log::debug("No Zenoh config found in default locations - will use QuilNet defaults");
  return std::nullopt;
}

void setup_zenoh_config() {
  // A set but empty value also counts as present.
  if (const char* value = std::getenv(ENV_VAR)) {
    log::debug("QUILNET_ZENOH_CONFIG already set: {}", value);
    return;
  }
  if (const auto path = get_zenoh_config_path()) {
    ::setenv(ENV_VAR, path->c_str(), 1);
    log::info("Set QUILNET_ZENOH_CONFIG to: {}", path->string());
    return;
  }
  log::debug("No Zenoh config found, using QuilNet defaults");
}

}  // namespace korvane
