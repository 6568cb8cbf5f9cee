#pragma once
// Where quilnet's own log lines go. quilnet knows no logger of its users: by default a line
// "quilnet <level>: <message>" goes to standard error; a program that has a logger installs a hook.

#include <functional>
#include <string_view>

namespace quilnet {

enum class LogLevel { debug, info, warning, error };

using LogHook = std::function<void(LogLevel level, std::string_view message)>;

// Replaces the hook for the whole process (an empty hook restores standard error). Hooks may be
// called from quilnet's threads at any time, also while the process exits: a hook must not use
// objects that die before the process does.
void set_log_hook(LogHook hook);

void log(LogLevel level, std::string_view message);

}  // namespace quilnet
