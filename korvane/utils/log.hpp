#pragma once
// The process-wide logger: one spdlog logger on standard error, installed as spdlog's default on
// first use. Every level from debug up shows unless SPDLOG_LEVEL says otherwise; each line carries
// the time, the level and the process's label. Installing it ignores SIGPIPE for the process: a
// line that meets a closed standard error is dropped. Safe from any thread.

#include <spdlog/spdlog.h>

#include <string>
#include <utility>

namespace korvane::log {

// The logger, installed on first use.
spdlog::logger& logger();

// Sets the label that each line carries ("korvane", or a sensor's name in a sensor process).
void set_label(const std::string& label);

template <class... Args>
void debug(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  logger().debug(fmt, std::forward<Args>(args)...);
}
template <class... Args>
void info(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  logger().info(fmt, std::forward<Args>(args)...);
}
template <class... Args>
void warning(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  logger().warn(fmt, std::forward<Args>(args)...);
}
template <class... Args>
void error(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  logger().error(fmt, std::forward<Args>(args)...);
}

}  // namespace korvane::log
