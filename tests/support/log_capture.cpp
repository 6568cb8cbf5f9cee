/*
 * Attaches a capturing spdlog sink to the process-wide logger for the object's lifetime and
 * removes it on destruction. The sink stores each message's level and raw text. `lines`,
 * `messages` and `contains` read copies of that list under the sink's mutex, and `clear` empties
 * it.
 */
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
    // A copy is returned, so callers can iterate while logging goes on.
    return _lines;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    _lines.clear();
  }

 protected:
  // spdlog's base_sink holds `mutex_` while it calls sink_it_, so no lock is taken here.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Only the unformatted payload is kept, so messages compare against the text exactly as
    // logged.
    _lines.push_back({msg.level, std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> _lines;
};

LogCapture::LogCapture() : _sink(std::make_shared<Sink>()) {
  log::logger().sinks().push_back(_sink);
}

LogCapture::~LogCapture() {
  auto& sinks = log::logger().sinks();
  // Erase-remove drops only this capture's sink and leaves other sinks in place.
  sinks.erase(std::remove(sinks.begin(), sinks.end(), _sink), sinks.end());
}

std::vector<LogLine> LogCapture::lines() const { return _sink->lines(); }

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (auto& line : lines()) out.push_back(line.message);
  return out;
}

// This is whole-message equality, not a substring search.
bool LogCapture::contains(const std::string& message) const {
  const auto all = messages();
  return std::find(all.begin(), all.end(), message) != all.end();
}

void LogCapture::clear() { _sink->clear(); }

}  // namespace korvane::testing
