#pragma once
// TestProcess: one child program of a test. Started from an argument list without a shell (found
// through PATH when its name has no slash), with SIGINT and SIGTERM at their default actions and
// an empty signal mask, and with this process's environment under Options::env. Its standard
// output goes to a pipe that the test reads line by line, or with its standard error to a log
// file, or is inherited; its standard input may be a pipe the test writes. Destruction kills a
// child still running and reaps it: no child outlives its test. For one thread at a time.
//
// Header-only: fixtures that the benchmarks build without the test support library use it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "sysutil/file_descriptor.hpp"
#include "sysutil/posix_call.hpp"
#include "tests/support/wait.hpp"

extern char** environ;

namespace korvane::testing {

class TestProcess {
 public:
  // Set with the chained calls: TestProcess::Options().set_env(...).set_log_file(...).
  struct Options {
    Options& set_env(std::map<std::string, std::string> values) {
      env = std::move(values);
      return *this;
    }
    Options& set_log_file(std::filesystem::path file) {
      log_file = std::move(file);
      return *this;
    }
    Options& set_capture_output() {
      capture_output = true;
      return *this;
    }
    Options& set_pipe_input() {
      pipe_input = true;
      return *this;
    }
    Options& set_pending_signal(std::optional<int> signo) {
      pending_signal = signo;
      return *this;
    }

    // Laid over this process's environment.
    std::map<std::string, std::string> env;
    // Standard output and error appended to this file.
    std::optional<std::filesystem::path> log_file;
    // Standard output through a pipe, for read_line.
    bool capture_output = false;
    // Standard input from a pipe, for write_input.
    bool pipe_input = false;
    // The child starts with this signal blocked and already pending: a signal that arrives
    // before the program can look at it.
    std::optional<int> pending_signal;
  };

  explicit TestProcess(std::vector<std::string> argv) : TestProcess(std::move(argv), Options{}) {}
  TestProcess(std::vector<std::string> argv, Options options)
      : _log_file(std::move(options.log_file)) {
    if (argv.empty()) throw std::invalid_argument("TestProcess: no program");
    std::optional<Pipe> input;
    std::optional<Pipe> output;
    Spawn spawn;
    if (options.pipe_input) spawn.dup2(input.emplace().read.get(), STDIN_FILENO);
    if (options.capture_output) spawn.dup2(output.emplace().write.get(), STDOUT_FILENO);
    if (_log_file) spawn.append_output_to(*_log_file);
    spawn.signals(options.pending_signal);
    auto env = environment(options.env);
    _pid = spawn.run(argv, env);
    if (input) _input = std::move(input->write);
    if (output) _output = std::move(output->read);
    if (options.pending_signal) ::kill(_pid, *options.pending_signal);
  }
  TestProcess(const TestProcess&) = delete;
  TestProcess& operator=(const TestProcess&) = delete;
  ~TestProcess() {
    if (_status) return;
    ::kill(_pid, SIGKILL);
    sysutil::retry_eintr([&] { return ::waitpid(_pid, nullptr, 0); });
  }

  pid_t pid() const { return _pid; }
  // Nothing once the child has been reaped: its id may be another process's by then.
  void signal(int signo) const {
    if (!_status) ::kill(_pid, signo);
  }
  // The exit status (or 128 + the signal that ended it), or nothing when the child still runs
  // after `timeout`.
  std::optional<int> wait_exit(std::chrono::duration<double> timeout) {
    wait_until([&] { return reap(WNOHANG); }, timeout);
    return _status;
  }
  // Sends `signo` and, when the child still runs after `grace`, SIGKILL; its status.
  int stop(int signo = SIGTERM, std::chrono::duration<double> grace = std::chrono::seconds(2)) {
    signal(signo);
    if (!wait_exit(grace)) {
      signal(SIGKILL);
      reap(0);
    }
    return *_status;
  }

  // The next line of its captured output, without its newline; nothing at the deadline or once
  // the output has ended.
  std::optional<std::string> read_line(std::chrono::duration<double> timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    for (;;) {
      if (const auto newline = _buffered.find('\n'); newline != std::string::npos) {
        std::string line = _buffered.substr(0, newline);
        _buffered.erase(0, newline + 1);
        return line;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd item{_output.get(), POLLIN, 0};
      if (sysutil::retry_eintr([&] { return ::poll(&item, 1, static_cast<int>(left.count())); }) <=
          0) {
        continue;
      }
      char chunk[4096];
      const ssize_t count =
          sysutil::retry_eintr([&] { return ::read(_output.get(), chunk, sizeof chunk); });
      if (count <= 0) return std::nullopt;
      _buffered.append(chunk, static_cast<std::size_t>(count));
    }
  }

  // Writes `text` to its standard input; false when that fails.
  bool write_input(std::string_view text) {
    while (!text.empty()) {
      const ssize_t count =
          sysutil::retry_eintr([&] { return ::write(_input.get(), text.data(), text.size()); });
      if (count <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
  }

  // What the child has written to its log file so far.
  std::string log() const {
    if (!_log_file) return {};
    std::ostringstream text;
    text << std::ifstream(*_log_file, std::ios::binary).rdbuf();
    return text.str();
  }

 private:
  // Both ends close-on-exec; the spawn's dup2 gives the child its own copy.
  struct Pipe {
    Pipe() {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
      read = sysutil::FileDescriptor(fds[0]);
      write = sysutil::FileDescriptor(fds[1]);
    }
    sysutil::FileDescriptor read;
    sysutil::FileDescriptor write;
  };

  // posix_spawn's attribute and file-action objects, destroyed on every way out.
  class Spawn {
   public:
    Spawn() {
      posix_spawn_file_actions_init(&_actions);
      posix_spawnattr_init(&_attributes);
    }
    Spawn(const Spawn&) = delete;
    Spawn& operator=(const Spawn&) = delete;
    ~Spawn() {
      posix_spawn_file_actions_destroy(&_actions);
      posix_spawnattr_destroy(&_attributes);
    }

    void dup2(int fd, int target) { posix_spawn_file_actions_adddup2(&_actions, fd, target); }
    void append_output_to(const std::filesystem::path& file) {
      posix_spawn_file_actions_addopen(&_actions, STDOUT_FILENO, file.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0644);
      posix_spawn_file_actions_adddup2(&_actions, STDOUT_FILENO, STDERR_FILENO);
    }
    void signals(std::optional<int> pending) {
      sigset_t mask;
      sigemptyset(&mask);
      if (pending) sigaddset(&mask, *pending);
      sigset_t defaults;
      sigemptyset(&defaults);
      sigaddset(&defaults, SIGINT);
      sigaddset(&defaults, SIGTERM);
      posix_spawnattr_setsigmask(&_attributes, &mask);
      posix_spawnattr_setsigdefault(&_attributes, &defaults);
      posix_spawnattr_setflags(&_attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    pid_t run(std::vector<std::string>& argv, std::vector<std::string>& env) {
      std::vector<char*> args;
      for (auto& arg : argv) args.push_back(arg.data());
      args.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& entry : env) envp.push_back(entry.data());
      envp.push_back(nullptr);
      pid_t pid = -1;
      const int error =
          ::posix_spawnp(&pid, args[0], &_actions, &_attributes, args.data(), envp.data());
      if (error != 0) throw std::system_error(error, std::generic_category(), "spawn " + argv[0]);
      return pid;
    }

   private:
    posix_spawn_file_actions_t _actions;
    posix_spawnattr_t _attributes;
  };

  static std::vector<std::string> environment(std::map<std::string, std::string> overlay) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const auto equals = text.find('=');
      if (equals != std::string_view::npos) {
        overlay.try_emplace(std::string(text.substr(0, equals)), text.substr(equals + 1));
      }
    }
    std::vector<std::string> entries;
    for (const auto& [name, value] : overlay) entries.push_back(name + "=" + value);
    return entries;
  }

  // True once the child has ended and been reaped; `flags` 0 waits for that.
  bool reap(int flags) {
    if (_status) return true;
    int raw = 0;
    if (sysutil::retry_eintr([&] { return ::waitpid(_pid, &raw, flags); }) != _pid) return false;
    _status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return true;
  }

  pid_t _pid = -1;
  std::optional<int> _status;
  std::optional<std::filesystem::path> _log_file;
  sysutil::FileDescriptor _input;
  sysutil::FileDescriptor _output;
  std::string _buffered;
};

}  // namespace korvane::testing
