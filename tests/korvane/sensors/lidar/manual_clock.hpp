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
  explicit ManualClock(double start = 1'000'000.0) : _now(start) {}

  double now() override {
    std::lock_guard lock(_mutex);
    return _now;
  }
  void sleep(double seconds, const StopSignal& stop) override {
    {
      std::lock_guard lock(_mutex);
      _sleeps.push_back(seconds);
      _now += seconds;
    }
    stop.wait_for(0.001);
  }
  void advance(double seconds) {
    std::lock_guard lock(_mutex);
    _now += seconds;
  }
  std::vector<double> sleeps() const {
    std::lock_guard lock(_mutex);
    return _sleeps;
  }

 private:
  mutable std::mutex _mutex;
  double _now;
  std::vector<double> _sleeps;
};

}  // namespace korvane::testing
