#pragma once
// A private bus and robot name for a whole benchmark run: the bus lives in a fresh temporary
// folder, removed with it, and ROBOT_NAME is "<name>-<pid>". Made once per process, before the
// sensors that publish on it.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "tests/support/private_bus.hpp"

namespace korvane::bench {

class BenchBus {
 public:
  explicit BenchBus(const std::string& name) : _ns(name + "-" + std::to_string(::getpid())) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / ("korvane-" + name + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
    _folder = pattern;
    _bus.emplace(_folder);
    ::setenv("ROBOT_NAME", _ns.c_str(), 1);
  }
  ~BenchBus() {
    _bus.reset();
    std::filesystem::remove_all(_folder);
  }
  BenchBus(const BenchBus&) = delete;
  BenchBus& operator=(const BenchBus&) = delete;

  const quilnet::Config& config() const { return _bus->config(); }
  const std::string& ns() const { return _ns; }

 private:
  std::string _ns;
  std::filesystem::path _folder;
  std::optional<korvane::testing::PrivateBus> _bus;
};

}  // namespace korvane::bench
