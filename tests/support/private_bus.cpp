/*
 * Picks a free loopback port, writes a peer configuration naming it, and starts a router from that
 * file. On success it points QUILNET_ZENOH_CONFIG at the file; a quilnet error moves on to later
 * ports, for up to 50 attempts.
 */
#include "tests/support/private_bus.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "korvane/utils/network.hpp"
#include "quilnet/error.hpp"

namespace korvane::testing {

PrivateBus::PrivateBus(const std::filesystem::path& folder) : _config_file(folder / "bus.json5") {
  // The start point is derived from the pid, within 20000–49999, so parallel processes begin their
  // search at different ports.
  int candidate = 20000 + static_cast<int>(::getpid() % 30000);
  for (int attempt = 0; attempt < 50; ++attempt) {
    // If no free port is found below 60000, the search falls back to 20000.
    candidate = find_available_port(candidate, 60000).value_or(20000);
    std::ofstream(_config_file) << "{ mode: 'peer', connect: { endpoints: ['tcp/127.0.0.1:"
                                << candidate << "'] } }\n";
    try {
      _config = quilnet::Config::from_file(_config_file);
      _router = std::make_unique<quilnet::Router>(_config);
      ::setenv("QUILNET_ZENOH_CONFIG", _config_file.c_str(), 1);
      return;
    } catch (const quilnet::Error&) {
      candidate += 4;  // another test took one of the four ports meanwhile
    }
  }
  throw std::runtime_error("no free ports for a bus router");
}

}  // namespace korvane::testing
