#pragma once
// The simulated scanner's behaviour, apart from the line it talks on: it answers requests and
// produces the samples of a rotating scan of the room, with faults on request.

#include <chrono>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "rplidar_driver/device.hpp"
#include "rplidar_driver/protocol.hpp"

namespace rplidar_sim {

using Clock = std::chrono::steady_clock;

struct Faults {
  rplidar::HealthInfo health;   // status 2 puts the scanner in protection stop: it refuses to scan
  bool garbage = false;         // random bytes between samples
  bool corrupt = false;         // samples with bad flags, a clear check bit or an angle >= 360
  double garbage_rate = 0.025;  // share of samples preceded by a run of random bytes
  double corrupt_rate = 0.04;   // share of samples corrupted
  bool silent = false;          // the scanner sends nothing at all
  bool stalled = false;         // the scanner answers requests, SCAN too, but sends no samples
};

class Scanner {
 public:
  Scanner(int samples_per_rotation, double rotations_per_second, unsigned seed);

  // Takes the bytes the host sent; returns the replies.
  std::vector<std::uint8_t> receive(std::span<const std::uint8_t> bytes, Clock::time_point now);
  // The samples due by `now` while scanning.
  std::vector<std::uint8_t> emit(Clock::time_point now);
  // As after power-up: idle, no partial request.
  void power_cycle();
  bool scanning() const { return _scanning; }

  Faults faults;

 private:
  void append_sample(std::uint64_t index, std::vector<std::uint8_t>& out);

  const int _samples_per_rotation;
  const Clock::duration _sample_period;
  rplidar::protocol::RequestParser _parser;
  bool _scanning = false;
  Clock::time_point _scan_start;
  std::uint64_t _next_sample = 0;
  std::mt19937 _random;
  std::uniform_real_distribution<double> _chance{0.0, 1.0};
  int _corruption_kind = 0;
};

}  // namespace rplidar_sim
