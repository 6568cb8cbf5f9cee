#pragma once
// The one bounded wait of the tests: polls a condition until it holds or a deadline passes.
// Header-only, like the other helpers here that fixtures built into the benchmarks use.

#include <algorithm>
#include <chrono>
#include <thread>

namespace korvane::testing {

// Calls `predicate` until it returns true or `timeout` has passed, sleeping `poll_interval`
// between calls (never past the deadline, so the last call falls at the deadline). True when the
// predicate held. A predicate that itself blocks (a receive with a time-out) may take a zero
// interval.
template <class Predicate>
bool wait_until(Predicate&& predicate, std::chrono::duration<double> timeout,
                std::chrono::duration<double> poll_interval = std::chrono::milliseconds(10)) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  for (;;) {
    if (predicate()) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(
        std::min(std::chrono::duration_cast<Clock::duration>(poll_interval), deadline - now));
  }
}

}  // namespace korvane::testing
