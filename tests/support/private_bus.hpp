#pragma once
// PrivateBus: a bus router of a test's own on free loopback ports, and the configuration file that
// names it, written into the test's folder. QUILNET_ZENOH_CONFIG names that file from then on, for
// this process and every process it starts, so tests running in parallel never meet on a bus.
// The router lives as long as the object.

#include <filesystem>
#include <memory>

#include "quilnet/config.hpp"
#include "quilnet/router.hpp"

namespace korvane::testing {

class PrivateBus {
 public:
  // std::runtime_error when no four consecutive free ports are found.
  explicit PrivateBus(const std::filesystem::path& folder);

  const quilnet::Config& config() const { return _config; }
  const std::filesystem::path& config_file() const { return _config_file; }

 private:
  std::filesystem::path _config_file;
  quilnet::Config _config;
  std::unique_ptr<quilnet::Router> _router;
};

}  // namespace korvane::testing
