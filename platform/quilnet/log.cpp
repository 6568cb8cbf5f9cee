/*
 * Sends quilnet's log lines to a process-wide hook or, when none is set, to standard error as one
 * line. log() copies the hook under the slot's mutex and calls the copy after releasing it, so a
 * hook may itself call set_log_hook without deadlocking.
 */
#include "quilnet/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace quilnet {

namespace {

struct HookSlot {
  std::mutex mutex;
  LogHook hook;
};

// Never destroyed: quilnet's threads may log while the process exits.
HookSlot& slot() {
  static HookSlot* const instance = new HookSlot;
  return *instance;
}

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::warning:
      return "warning";
    case LogLevel::error:
      return "error";
  }
  // Reached only for a value outside the four enumerators, such as one cast from an integer.
  return "error";
}

}  // namespace

void set_log_hook(LogHook hook) {
  std::lock_guard lock(slot().mutex);
  slot().hook = std::move(hook);
}

void log(LogLevel level, std::string_view message) {
  LogHook hook;
  {
    std::lock_guard lock(slot().mutex);
    hook = slot().hook;
  }
  if (hook) {
    hook(level, message);
    return;
  }
  const std::string line =
      std::string("quilnet ") + level_name(level) + ": " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace quilnet
