#pragma once
// Captures what the process-wide logger writes while it lives, as (level, message) pairs.

#include <spdlog/common.h>

#include <memory>
#include <string>
#include <vector>

namespace korvane::testing {

struct LogLine {
  spdlog::level::level_enum level;
  std::string message;
  bool operator==(const LogLine&) const = default;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  // Only the messages, in order.
  std::vector<std::string> messages() const;
  bool contains(const std::string& message) const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> _sink;
};

}  // namespace korvane::testing
