#pragma once
// Runs the scanner simulator as a child process in a temporary folder of its own: its pty link,
// path file, control fifo and log live there. Destruction ends the child (SIGTERM, then SIGKILL)
// and removes the folder.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace rplidar::testing {

// Polls `condition` every 10 ms until it holds or `timeout` passes; returns its last answer.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

class SimulatorProcess {
 public:
  enum class Transport { pty, udp };

  explicit SimulatorProcess(std::vector<std::string> options = {},
                            Transport transport = Transport::pty);
  ~SimulatorProcess();
  SimulatorProcess(const SimulatorProcess&) = delete;
  SimulatorProcess& operator=(const SimulatorProcess&) = delete;

  // The symlink to the simulator's pty, stable across drops.
  std::string device() const { return (folder_ / "ttyLIDAR").string(); }
  int udp_port() const;
  // Sends one control line (see rplidar_sim --help).
  void control(const std::string& line) const;

 private:
  void stop();

  std::filesystem::path folder_;
  pid_t pid_ = -1;
};

}  // namespace rplidar::testing
