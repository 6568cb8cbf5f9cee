#pragma once
// Runs tests/tools/viewer/drive_viewers.mjs under node as a child process and talks to it line by
// line: its stdout gives JSON events, its stdin takes go-ahead lines. The child is killed and
// reaped on destruction, so no browser outlives the caller.

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_process.hpp"

namespace korvane::testing {

class ViewerDriver {
 public:
  // `arguments` follow the script's path.
  ViewerDriver(const std::string& script, const std::vector<std::string>& arguments)
      : _node(command(script, arguments),
              TestProcess::Options().set_capture_output().set_pipe_input()) {}

  // The next JSON event, or nothing when none came in time or the driver ended.
  std::optional<nlohmann::json> next_event(std::chrono::milliseconds timeout) {
    const auto line = _node.read_line(timeout);
    if (!line) return std::nullopt;
    return nlohmann::json::parse(*line, nullptr, false);
  }

  void go_on() { _node.write_input("\n"); }

 private:
  static std::vector<std::string> command(const std::string& script,
                                          const std::vector<std::string>& arguments) {
    std::vector<std::string> args{"node", script};
    args.insert(args.end(), arguments.begin(), arguments.end());
    return args;
  }

  TestProcess _node;
};

}  // namespace korvane::testing
