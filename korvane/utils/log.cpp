#include "korvane/utils/log.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "quilnet/log.hpp"

#include <signal.h>

#include <cerrno>
#include <mutex>

namespace korvane::log {
namespace {

std::string pattern_for(const std::string& label) {
  return "%Y-%m-%d %H:%M:%S.%e %^%-7l%$ [" + label + "] %v";
}

// The bus's own lines join ours, with the process's label; the logger outlives every bus thread.
void route_bus_logs() {
  quilnet::set_log_hook([](quilnet::LogLevel level, std::string_view message) {
    static constexpr spdlog::level::level_enum levels[] = {
        spdlog::level::debug, spdlog::level::info, spdlog::level::warn, spdlog::level::err};
    logger().log(levels[static_cast<int>(level)], "{}", message);
  });
}

std::shared_ptr<spdlog::logger> install() {
  // A line written to a closed standard error (`korvane launch 2>&1 | head`) must be dropped, not
  // end the process with SIGPIPE and leave its sensors behind.
  ::signal(SIGPIPE, SIG_IGN);
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("korvane", std::move(sink));
  logger->set_pattern(pattern_for(program_invocation_short_name));
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::debug);
  spdlog::set_default_logger(logger);
  spdlog::cfg::load_env_levels();
  route_bus_logs();
  return logger;
}

}  // namespace

spdlog::logger& logger() {
  // Leaked on purpose: a thread abandoned at exit may still log while static objects go away.
  static const auto* instance = new std::shared_ptr<spdlog::logger>(install());
  return **instance;
}

void set_label(const std::string& label) { logger().set_pattern(pattern_for(label)); }

}  // namespace korvane::log
