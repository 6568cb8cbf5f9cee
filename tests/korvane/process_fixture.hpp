#pragma once
// Fixtures for tests that run real processes: a private temporary folder (used as HOME), a bus
// endpoint of its own on a free loopback port, child processes with their own environment and
// their standard error in a file, and the process table as /proc shows it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvane::testing {

// A fresh folder below the system's temporary folder, removed with its content at destruction.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A loopback TCP port with the three above it free at the time of asking.
int free_bus_port();

// Writes a bus configuration that connects to tcp/127.0.0.1:port and returns its path.
std::filesystem::path write_bus_config(const std::filesystem::path& folder, int port);

// A robot name that no other test process uses.
std::string unique_robot_name(const std::string& prefix);

// One child process, its standard output and error appended to `log_file`. The environment is
// this process's with `env` laid over it. With `pending_signal`, the child starts with that signal
// blocked and already pending: a signal that arrives before the program can look at it.
// Destruction kills a child that is still running.
class Spawned {
 public:
  Spawned(std::vector<std::string> argv, std::map<std::string, std::string> env,
          std::filesystem::path log_file, std::optional<int> pending_signal = std::nullopt);
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  ~Spawned();

  pid_t pid() const { return pid_; }
  void signal(int signo) const;
  // The exit status (or 128 + the signal that ended it), or nullopt when still running after
  // `timeout`.
  std::optional<int> wait_exit(std::chrono::duration<double> timeout);
  std::string log() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::filesystem::path log_file_;
};

// Polls `condition` until it holds or `timeout` passed; its last result.
bool wait_until(const std::function<bool()>& condition, std::chrono::duration<double> timeout);

// Live children of `parent`, as /proc shows them (zombies excluded).
std::vector<pid_t> children_of(pid_t parent);
// True when `pid` names no live process (gone, or a zombie awaiting its reaper).
bool process_gone(pid_t pid);
// The command line of `pid`, arguments joined by spaces; empty when it is gone.
std::string command_line(pid_t pid);

std::string read_file(const std::filesystem::path& path);

}  // namespace korvane::testing
