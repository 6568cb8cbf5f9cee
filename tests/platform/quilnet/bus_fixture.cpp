/*
 * Gives each BusTest a namespace made distinct by random numbers and writes configuration files
 * into the test's own folder. It also starts the peer tool with QUILNET_ZENOH_CONFIG set to a
 * given file and its output captured.
 */
#include "bus_fixture.hpp"

#include <random>

namespace quilnet::testing {

namespace {

std::string random_name() {
  std::random_device device;
  // Two draws of random_device joined as decimal text, the second cut to at most three digits.
  return std::to_string(device()) + std::to_string(device() % 1000);
}

}  // namespace

BusTest::BusTest() : _ns("robot" + random_name()) {}

std::filesystem::path BusTest::write_config(const std::string& json5_text,
                                            const std::string& name) const {
  return _folder.write(name, json5_text);
}

korvane::testing::TestProcess start_peer(const std::vector<std::string>& arguments,
                                         const std::filesystem::path& config_file) {
  std::vector<std::string> argv{QUILNET_PEER_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  using korvane::testing::TestProcess;
  return TestProcess(std::move(argv), TestProcess::Options()
                                          .set_env({{"QUILNET_ZENOH_CONFIG", config_file.string()}})
                                          .set_capture_output());
}

}  // namespace quilnet::testing
