#include "bus_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "sysutil/posix_call.hpp"

extern char** environ;

namespace quilnet::testing {

namespace {

std::string random_name() {
  std::random_device device;
  return std::to_string(device()) + std::to_string(device() % 1000);
}

}  // namespace

BusTest::BusTest() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quilnet-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  ns_ = "robot" + random_name();
}

BusTest::~BusTest() {
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::filesystem::path BusTest::write_config(const std::string& json5_text, const std::string& name) const {
  const auto path = folder_ / name;
  std::ofstream(path) << json5_text;
  return path;
}

Child::Child(const std::vector<std::string>& arguments, const std::filesystem::path& config_file) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with("QUILNET_ZENOH_CONFIG=")) continue;
    environment.emplace_back(*entry);
  }
  environment.push_back("QUILNET_ZENOH_CONFIG=" + config_file.string());
  std::vector<char*> argv{const_cast<char*>(QUILNET_PEER_PATH)};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, QUILNET_PEER_PATH, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  output_ = pipe_fds[0];
  if (rc != 0) {
    ::close(output_);
    throw std::runtime_error("cannot start " + std::string(QUILNET_PEER_PATH));
  }
}

Child::~Child() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status;
    sysutil::retry_eintr([&] { return ::waitpid(pid_, &status, 0); });
  }
  ::close(output_);
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      auto line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd item{output_, POLLIN, 0};
    if (::poll(&item, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const auto count = ::read(output_, chunk, sizeof(chunk));
    if (count == 0) return std::nullopt;
    if (count > 0) buffered_.append(chunk, static_cast<std::size_t>(count));
  }
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    const auto rc = ::waitpid(pid_, &status, WNOHANG);
    if (rc == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return status_;
}

}  // namespace quilnet::testing
