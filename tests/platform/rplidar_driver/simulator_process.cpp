#include "simulator_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace rplidar::testing {

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

SimulatorProcess::SimulatorProcess(std::vector<std::string> options, Transport transport) {
  std::string pattern = (std::filesystem::temp_directory_path() / "rplidar_sim.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  folder_ = pattern;

  std::vector<std::string> arguments{RPLIDAR_SIM_PATH, "--path-file", (folder_ / "path").string(),
                                     "--control", (folder_ / "control").string()};
  if (transport == Transport::udp) {
    arguments.emplace_back("--udp");
  } else {
    arguments.insert(arguments.end(), {"--link", device()});
  }
  arguments.insert(arguments.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = (folder_ / "sim.log").string();
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    std::filesystem::remove_all(folder_);
    throw std::system_error(error, std::generic_category(), "spawn rplidar_sim");
  }
  if (!wait_until([&] { return std::filesystem::exists(folder_ / "path"); })) {
    stop();
    throw std::runtime_error("rplidar_sim did not start");
  }
}

SimulatorProcess::~SimulatorProcess() { stop(); }

void SimulatorProcess::stop() {
  ::kill(pid_, SIGTERM);
  int status = 0;
  const bool ended = wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                                std::chrono::seconds(2));
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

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
