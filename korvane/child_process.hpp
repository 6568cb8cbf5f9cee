#pragma once
// ChildProcess: the handle of one child process, started fresh from a program file.
//
// Made with the program, its arguments and an input text; `start` spawns it (once) on the
// process-wide spawner thread, with SIGINT and SIGTERM at their default actions and an empty
// signal mask, and hands it the input on descriptor 3 (a pipe read to its end). The child is
// tracked by a pidfd, so a recycled process id is never signalled, and reaped by the process-wide
// reaper as soon as it ends (see child_reaper.hpp). Destruction leaves a running child alone (it
// ends with its parent, see korvane-sensor); the reaper still reaps it when it ends. For one thread
// at a time.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvane/child_reaper.hpp"

namespace korvane {

class ChildProcess {
 public:
  // The descriptor on which the child finds its input.
  static constexpr int input_fd = 3;

  ChildProcess(std::filesystem::path program, std::vector<std::string> args, std::string input);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Has `listener` told of the child's end (see ChildExit); set it before start.
  void on_end(ChildEndListener listener) { _on_end = std::move(listener); }
  // Spawns the child; OSError when no child can be made, RuntimeError when already started.
  void start();
  // The child's process id; 0 before start.
  pid_t pid() const { return _pid; }
  // True from a successful start until the child has ended.
  bool is_alive();
  // SIGTERM and SIGKILL; nothing once the child has ended and been reaped.
  void terminate();
  void kill();
  // Waits for the end, at most `timeout` when given; reports nothing.
  void join(std::optional<std::chrono::duration<double>> timeout = std::nullopt);
  // The exit status once the child has ended normally.
  std::optional<int> exit_code() const;

 private:
  void send(int signo);

  std::filesystem::path _program;
  std::vector<std::string> _args;
  std::string _input;
  pid_t _pid = 0;
  ChildEndListener _on_end;
  std::shared_ptr<ChildExit> _exit;
};

}  // namespace korvane
