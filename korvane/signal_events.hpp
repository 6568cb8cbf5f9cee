#pragma once
// SIGINT and SIGTERM as events on the main flow.
//
// `install` puts handlers in place that only write the signal's number to a self-pipe (with
// SA_RESTART); the main flow takes them at its safe points with `take_pending` or `wait_for`, whose
// waits a signal cuts short. Installed once per process, at the very start of `main`, and never
// removed. `take_pending` and `wait_for` are for the main flow only.

#include <chrono>

namespace korvane::signal_events {

// Installs the handlers; a second call does nothing.
void install();

// The number of a signal that arrived and has not been taken yet, or 0.
int take_pending();

// Waits at most `timeout` for a signal; its number, or 0 when the time passed without one.
int wait_for(std::chrono::duration<double> timeout);

}  // namespace korvane::signal_events
