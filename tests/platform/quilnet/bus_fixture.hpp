#pragma once
// What the bus tests share: a private temporary folder with its own bus endpoint and namespace, so
// that tests run in parallel without meeting, and child processes that never outlive a test.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quilnet/config.hpp"

namespace quilnet::testing {

class BusTest : public ::testing::Test {
 protected:
  BusTest();
  ~BusTest() override;

  // unixsock-stream endpoint inside the temporary folder.
  std::string endpoint() const { return "unixsock-stream/" + (folder_ / "bus").string(); }
  Config config() const { return Config::for_endpoint(endpoint()); }
  // A configuration file for child processes; its path goes into QUILNET_ZENOH_CONFIG.
  std::filesystem::path write_config(const std::string& json5_text, const std::string& name = "bus.json5") const;
  const std::filesystem::path& folder() const { return folder_; }
  const std::string& ns() const { return ns_; }

 private:
  std::filesystem::path folder_;
  std::string ns_;
};

// A child process of the peer tool; killed and reaped at destruction.
class Child {
 public:
  Child(const std::vector<std::string>& arguments, const std::filesystem::path& config_file);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of its standard output, or nothing at the deadline or its end.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Its exit status, or nothing if it is still running at the deadline.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string buffered_;
  std::optional<int> status_;
};

}  // namespace quilnet::testing
