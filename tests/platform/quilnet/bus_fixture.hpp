#pragma once
// What the bus tests share: a private temporary folder with its own bus endpoint and namespace, so
// that tests run in parallel without meeting, and peer tool processes that never outlive a test.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quilnet/config.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_process.hpp"

namespace quilnet::testing {

class BusTest : public ::testing::Test {
 protected:
  BusTest();

  // unixsock-stream endpoint inside the temporary folder.
  std::string endpoint() const { return "unixsock-stream/" + (_folder / "bus").string(); }
  Config config() const { return Config::for_endpoint(endpoint()); }
  // A configuration file for child processes; its path goes into QUILNET_ZENOH_CONFIG.
  std::filesystem::path write_config(const std::string& json5_text,
                                     const std::string& name = "bus.json5") const;
  const std::filesystem::path& folder() const { return _folder.path(); }
  const std::string& ns() const { return _ns; }

 private:
  korvane::testing::TempDir _folder{"quilnet"};
  std::string _ns;
};

// The peer tool as a child process with this configuration file, its standard output captured for
// read_line; killed and reaped at destruction.
korvane::testing::TestProcess start_peer(const std::vector<std::string>& arguments,
                                         const std::filesystem::path& config_file);

}  // namespace quilnet::testing
