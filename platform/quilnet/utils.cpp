#include "quilnet/utils.hpp"

#include <cmath>
#include <thread>

#include "quilnet/error.hpp"

namespace quilnet {

RateLimiter::RateLimiter(double rate, bool adaptive) : _adaptive(adaptive) {
  if (!(rate > 0) || !std::isfinite(rate))
    throw Error("RateLimiter needs a rate above 0 Hz, got " + std::to_string(rate));
  _period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
}

void RateLimiter::sleep() {
  const auto now = Clock::now();
  if (_next_slot == Clock::time_point{}) {
    _next_slot = now + _period;
    return;
  }
  // A fixed limiter gives up missed slots; an adaptive one makes them up (no waiting) for as
  // long as its backlog stays under a second, so that its average rate holds.
  const auto backlog_limit =
      _adaptive ? std::max<Clock::duration>(std::chrono::seconds(1), _period) : _period;
  if (now - _next_slot > backlog_limit) _next_slot = now;
  if (_next_slot > now) std::this_thread::sleep_until(_next_slot);
  _next_slot += _period;
}

void RateLimiter::done() {
  if (!_adaptive) return;
  // An iteration that alone outlasted the backlog limit restarts the clock from its end, rather
  // than let the next iterations run unpaced.
  const auto now = Clock::now();
  if (_next_slot != Clock::time_point{} && now - _next_slot > std::chrono::seconds(1))
    _next_slot = now;
}

}  // namespace quilnet
