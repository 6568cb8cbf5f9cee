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
  explicit BenchBus(const std::string& name) : ns_(name + "-" + std::to_string(::getpid())) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / ("korvane-" + name + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
    folder_ = pattern;
    bus_.emplace(folder_);
    ::setenv("ROBOT_NAME", ns_.c_str(), 1);
  }
  ~BenchBus() {
    bus_.reset();
    std::filesystem::remove_all(folder_);
  }
  BenchBus(const BenchBus&) = delete;
  BenchBus& operator=(const BenchBus&) = delete;

  const quilnet::Config& config() const { return bus_->config(); }
  const std::string& ns() const { return ns_; }

 private:
  std::string ns_;
  std::filesystem::path folder_;
  std::optional<korvane::testing::PrivateBus> bus_;
};

}  // namespace korvane::bench
