#include "quilnet/utils.hpp"

#include <cmath>
#include <thread>

#include "quilnet/error.hpp"

namespace quilnet {

RateLimiter::RateLimiter(double rate, bool adaptive) : adaptive_(adaptive) {
  if (!(rate > 0) || !std::isfinite(rate)) throw Error("RateLimiter needs a rate above 0 Hz, got " + std::to_string(rate));
  period_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
}

void RateLimiter::sleep() {
  const auto now = Clock::now();
  if (next_slot_ == Clock::time_point{}) {
    next_slot_ = now + period_;
    return;
  }
  // A fixed limiter gives up missed slots; an adaptive one makes them up (no waiting) for as
  // long as its backlog stays under a second, so that its average rate holds.
  const auto backlog_limit = adaptive_ ? std::max<Clock::duration>(std::chrono::seconds(1), period_) : period_;
  if (now - next_slot_ > backlog_limit) next_slot_ = now;
  if (next_slot_ > now) std::this_thread::sleep_until(next_slot_);
  next_slot_ += period_;
}

void RateLimiter::done() {
  if (!adaptive_) return;
  // An iteration that alone outlasted the backlog limit restarts the clock from its end, rather
  // than let the next iterations run unpaced.
  const auto now = Clock::now();
  if (next_slot_ != Clock::time_point{} && now - next_slot_ > std::chrono::seconds(1)) next_slot_ = now;
}

}  // namespace quilnet
