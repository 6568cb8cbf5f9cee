#pragma once
// SIGINT and SIGTERM as events on the main flow.
//
// `install` puts handlers in place that only write the signal's number to a self-pipe (with
// SA_RESTART); the main flow takes them at its safe points with `take_pending` or `wait_for`, whose
// waits a signal cuts short. A signal is installed at most once per process and never removed; a
// signal not installed keeps its own action. Main flow only.

#include <chrono>
#include <initializer_list>

namespace korvane::signal_events {

// Installs the handler for each of `signals` and unblocks them in the calling thread.
void install(std::initializer_list<int> signals);

// Unblocks `signals` in the calling thread, leaving their actions as they are: a parent may have
// left them blocked, and signals belong to the main flow.
void unblock(std::initializer_list<int> signals);

// True once an installed signal has arrived, taken or not: from any thread, at any time. A thread
// that sees a child end can tell the stop the signal began before the main flow has taken it.
bool received();

// The number of a signal that arrived and has not been taken yet, or 0.
int take_pending();

// Waits at most `timeout` for a signal; its number, or 0 when the time passed without one (a plain
// sleep when nothing is installed).
int wait_for(std::chrono::duration<double> timeout);

}  // namespace korvane::signal_events
