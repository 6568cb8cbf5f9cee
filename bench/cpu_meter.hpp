#pragma once
// This process's CPU time against wall time, for figures in percent of one core: every thread of
// the process counts, user and system time alike.

#include <sys/resource.h>

#include <chrono>

namespace korvane::bench {

// CPU seconds this process has used so far.
inline double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What the process used over a window.
struct CpuUse {
  double wall_seconds;
  double cpu_seconds;
  // Busy cores on average: 1.0 is one core busy the whole window.
  double cores() const { return cpu_seconds / wall_seconds; }
  double percent_of_one_core() const { return 100.0 * cores(); }
};

// Starts its window when made; elapsed() reads it up to now.
class CpuMeter {
 public:
  CpuUse elapsed() const {
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - _wall_start;
    return {wall.count(), process_cpu_seconds() - _cpu_start};
  }

 private:
  std::chrono::steady_clock::time_point _wall_start = std::chrono::steady_clock::now();
  double _cpu_start = process_cpu_seconds();
};

}  // namespace korvane::bench
