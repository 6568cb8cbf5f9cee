#include "tests/support/log_capture.hpp"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <mutex>

#include "korvane/utils/log.hpp"

namespace korvane::testing {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({msg.level, std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  log::logger().sinks().push_back(sink_);
}

LogCapture::~LogCapture() {
  auto& sinks = log::logger().sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
}

std::vector<LogLine> LogCapture::lines() const { return sink_->lines(); }

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (auto& line : lines()) out.push_back(line.message);
  return out;
}

bool LogCapture::contains(const std::string& message) const {
  const auto all = messages();
  return std::find(all.begin(), all.end(), message) != all.end();
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace korvane::testing
