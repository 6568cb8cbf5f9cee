/*
 * Starts the scanner simulator as a child process, giving it the folder's path file and control
 * fifo and either `--udp` or the pty link. It then waits up to five seconds for the path file to
 * appear before the object counts as ready. `udp_port` reads the port back from that same path
 * file, and `control` writes single lines into the fifo.
 */
#include "simulator_process.hpp"

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "tests/support/wait.hpp"

namespace rplidar::testing {

SimulatorProcess::SimulatorProcess(std::vector<std::string> options, Transport transport) {
  // The caller's options are appended after these fixed arguments and the transport flag.
  std::vector<std::string> arguments{RPLIDAR_SIM_PATH, "--path-file", (_folder / "path").string(),
                                     "--control", (_folder / "control").string()};
  if (transport == Transport::udp) {
    arguments.emplace_back("--udp");
  } else {
    arguments.insert(arguments.end(), {"--link", device()});
  }
  arguments.insert(arguments.end(), options.begin(), options.end());
  _process.emplace(std::move(arguments),
                   korvane::testing::TestProcess::Options().set_log_file(_folder / "sim.log"));
  // The path file appearing is the readiness signal. On timeout the child is stopped here because
  // a constructor that throws never runs its destructor.
  if (!korvane::testing::wait_until([&] { return std::filesystem::exists(_folder / "path"); },
                                    std::chrono::seconds(5))) {
    _process->stop();
    throw std::runtime_error("rplidar_sim did not start");
  }
}

SimulatorProcess::~SimulatorProcess() { _process->stop(); }

int SimulatorProcess::udp_port() const {
  int port = 0;
  // If the file cannot be opened or holds no number, the result stays 0.
  std::ifstream(_folder / "path") >> port;
  return port;
}

void SimulatorProcess::control(const std::string& line) const {
  // Each call opens the control path afresh, writes one newline-terminated line and closes it when
  // `fifo` goes out of scope.
  std::ofstream fifo(_folder / "control");
  fifo << line << "\n";
}

}  // namespace rplidar::testing
