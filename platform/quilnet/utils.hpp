#pragma once
// Pacing of publishing loops. Owned by one loop; not for several threads.

#include <chrono>

namespace quilnet {

class RateLimiter {
 public:
  // `rate` in hertz, above 0 (quilnet::Error otherwise). Slots follow a fixed clock. A fixed
  // limiter that falls behind by more than a period starts a fresh clock (missed slots are given
  // up); an adaptive one makes missed slots up without waiting while its backlog stays under a
  // second, so that slow iterations do not lower its average rate.
  explicit RateLimiter(double rate, bool adaptive = false);

  // Waits until the next slot begins.
  void sleep();
  // Marks the end of an iteration: an adaptive limiter restarts its clock after an iteration that
  // overran its whole backlog; a fixed one does nothing.
  void done();

 private:
  using Clock = std::chrono::steady_clock;

  Clock::duration _period;
  bool _adaptive;
  Clock::time_point _next_slot{};
};

}  // namespace quilnet
