#pragma once
// Runs the scanner simulator as a child process in a temporary folder of its own: its pty link,
// path file, control fifo and log live there. Destruction ends the child (SIGTERM, then SIGKILL)
// and removes the folder.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "tests/support/test_process.hpp"

namespace rplidar::testing {

class SimulatorProcess {
 public:
  enum class Transport { pty, udp };

  explicit SimulatorProcess(std::vector<std::string> options = {},
                            Transport transport = Transport::pty);
  ~SimulatorProcess();
  SimulatorProcess(const SimulatorProcess&) = delete;
  SimulatorProcess& operator=(const SimulatorProcess&) = delete;

  // The symlink to the simulator's pty, stable across drops.
  std::string device() const { return (_folder / "ttyLIDAR").string(); }
  int udp_port() const;
  // Sends one control line (see rplidar_sim --help).
  void control(const std::string& line) const;

 private:
  korvane::testing::TempDir _folder{"rplidar_sim"};
  std::optional<korvane::testing::TestProcess> _process;
};

}  // namespace rplidar::testing
