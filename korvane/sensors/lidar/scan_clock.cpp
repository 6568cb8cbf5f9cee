/*
 * Implements the stop latch as a flag guarded by a mutex with a condition variable, and the
 * default clock, which reads system time and sleeps by waiting on that latch, so a raised stop
 * ends its sleep early.
 */
#include "korvane/sensors/lidar/scan_clock.hpp"

#include <chrono>

namespace korvane {

void StopSignal::raise() {
  {
    std::lock_guard lock(_mutex);
    _raised = true;
  }
  // Notified after the lock is released; waiters check the flag under the lock, so a raise that
  // comes before a wait begins is not missed.
  _changed.notify_all();
}

void StopSignal::lower() {
  std::lock_guard lock(_mutex);
  _raised = false;
}

bool StopSignal::raised() const {
  std::lock_guard lock(_mutex);
  return _raised;
}

bool StopSignal::wait_for(double seconds) const {
  std::unique_lock lock(_mutex);
  return _changed.wait_for(lock, std::chrono::duration<double>(seconds),
                           [this] { return _raised; });
}

void StopSignal::wait() const {
  std::unique_lock lock(_mutex);
  _changed.wait(lock, [this] { return _raised; });
}

namespace {

class SystemScanClock final : public ScanClock {
 public:
  double now() override {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }
  // The result of wait_for is dropped: the caller checks the signal itself after waking.
  void sleep(double seconds, const StopSignal& stop) override { stop.wait_for(seconds); }
};

}  // namespace

std::shared_ptr<ScanClock> system_scan_clock() {
  static const auto clock = std::make_shared<SystemScanClock>();
  return clock;
}

}  // namespace korvane
