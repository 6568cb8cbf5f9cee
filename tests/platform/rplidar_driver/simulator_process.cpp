#include "simulator_process.hpp"

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "tests/support/wait.hpp"

namespace rplidar::testing {

SimulatorProcess::SimulatorProcess(std::vector<std::string> options, Transport transport) {
  std::vector<std::string> arguments{RPLIDAR_SIM_PATH, "--path-file", (folder_ / "path").string(),
                                     "--control", (folder_ / "control").string()};
  if (transport == Transport::udp) {
    arguments.emplace_back("--udp");
  } else {
    arguments.insert(arguments.end(), {"--link", device()});
  }
  arguments.insert(arguments.end(), options.begin(), options.end());
  process_.emplace(std::move(arguments),
                   korvane::testing::TestProcess::Options().set_log_file(folder_ / "sim.log"));
  if (!korvane::testing::wait_until([&] { return std::filesystem::exists(folder_ / "path"); },
                                    std::chrono::seconds(5))) {
    process_->stop();
    throw std::runtime_error("rplidar_sim did not start");
  }
}

SimulatorProcess::~SimulatorProcess() { process_->stop(); }

int SimulatorProcess::udp_port() const {
  int port = 0;
  std::ifstream(folder_ / "path") >> port;
  return port;
}

void SimulatorProcess::control(const std::string& line) const {
  std::ofstream fifo(folder_ / "control");
  fifo << line << "\n";
}

}  // namespace rplidar::testing
