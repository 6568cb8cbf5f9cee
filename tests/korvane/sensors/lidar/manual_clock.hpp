#pragma once
// A scan clock that tests drive: time moves only when a test advances it or when the sensor
// sleeps (each sleep is recorded and moves time by its length at once, after a token real pause
// so that a looping thread cannot spin).

#include <mutex>
#include <vector>

#include "korvane/sensors/lidar/scan_clock.hpp"

namespace korvane::testing {

class ManualClock final : public ScanClock {
 public:
  explicit ManualClock(double start = 1'000'000.0) : now_(start) {}

  double now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep(double seconds, const StopSignal& stop) override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(seconds);
      now_ += seconds;
    }
    stop.wait_for(0.001);
  }
  void advance(double seconds) {
    std::lock_guard lock(mutex_);
    now_ += seconds;
  }
  std::vector<double> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  double now_;
  std::vector<double> sleeps_;
};

}  // namespace korvane::testing
