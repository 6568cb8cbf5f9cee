#pragma once
// Time as the RPLiDAR scan thread sees it: a wall clock and idle waits that a stop request cuts
// short. Tests drive the reconnection gate and the error back-off through their own clock.

#include <condition_variable>
#include <memory>
#include <mutex>

namespace korvane {

// A latch that wakes every idle wait of one sensor run. Raised by stop, lowered by start.
// Any thread may use it.
class StopSignal {
 public:
  void raise();
  void lower();
  bool raised() const;
  // Waits until raised or `seconds` have passed; true when raised.
  bool wait_for(double seconds) const;
  // Waits until raised.
  void wait() const;

 private:
  mutable std::mutex _mutex;
  mutable std::condition_variable _changed;
  bool _raised = false;
};

class ScanClock {
 public:
  virtual ~ScanClock() = default;
  // Seconds since the Unix epoch.
  virtual double now() = 0;
  // Sleeps `seconds`, returning early once `stop` is raised.
  virtual void sleep(double seconds, const StopSignal& stop) = 0;
};

// The system wall clock with real sleeps. Shared by every sensor that is given no clock.
std::shared_ptr<ScanClock> system_scan_clock();

}  // namespace korvane
