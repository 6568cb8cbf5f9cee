// What the scanner driver makes of a damaged line: the simulated scanner's byte stream, with
// garbage runs or corrupted samples at 2 to 10 %, is assembled into rotations as the driver does,
// and every point is checked against the simulated room. Prints, per fault and rate, the wrong
// points per million published and the rotations that were cut short or merged.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "room.hpp"
#include "rplidar_driver/sample_stream.hpp"
#include "scanner.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int SAMPLES = 360;
constexpr double ROTATIONS_PER_SECOND = 10.0;

struct Figures {
  std::size_t rotations = 0;
  std::size_t points = 0;
  std::size_t wrong = 0;
  std::size_t cut = 0;     // spans less than half a turn: a piece of a rotation cut in two
  std::size_t merged = 0;  // holds an angle twice: two rotations in one
};

bool wrong_point(double angle, double range) {
  const double degrees = std::round(angle * 180.0 / std::numbers::pi * 64.0) / 64.0;
  const double expected = std::round(rplidar_sim::room_distance_mm(degrees) * 4.0) / 4000.0;
  return std::abs(range - expected) > 1e-9;
}

Figures measure(rplidar_sim::Faults faults, double seconds, unsigned seed) {
  rplidar_sim::Scanner scanner(SAMPLES, ROTATIONS_PER_SECOND, seed);
  scanner.faults = faults;
  auto now = rplidar_sim::Clock::time_point{};
  scanner.receive(rplidar::protocol::encode_request(rplidar::protocol::command::SCAN), now);
  rplidar::SampleStream stream;
  std::vector<rplidar::ScanArrays> rotations;
  Figures figures;
  const auto end = now + std::chrono::duration_cast<rplidar_sim::Clock::duration>(
                             std::chrono::duration<double>(seconds));
  for (; now < end; now += 10ms) {
    rotations.clear();
    stream.feed(scanner.emit(now), rotations);
    for (const auto& rotation : rotations) {
      ++figures.rotations;
      figures.points += rotation.angles.size();
      for (std::size_t i = 0; i < rotation.angles.size(); ++i) {
        if (wrong_point(rotation.angles[i], rotation.ranges[i])) ++figures.wrong;
      }
      const double span = rotation.angles.back() - rotation.angles.front();
      if (span < std::numbers::pi) ++figures.cut;
      if (std::adjacent_find(rotation.angles.begin(), rotation.angles.end()) !=
          rotation.angles.end()) {
        ++figures.merged;
      }
    }
  }
  return figures;
}

}  // namespace

// Optional arguments: seconds of stream per run (900) and seeds (4).
int main(int argc, char** argv) {
  const double SECONDS = argc > 1 ? std::atof(argv[1]) : 900.0;
  const unsigned SEEDS = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 4;
  std::printf("Simulated scanner, %d samples x %.0f rotations/s, %.0f s per run, %u seeds\n",
              SAMPLES, ROTATIONS_PER_SECOND, SECONDS, SEEDS);
  std::printf("%-9s %5s %12s %9s %15s %5s %7s\n", "fault", "rate", "points", "wrong",
              "wrong/million", "cut", "merged");
  for (const char* kind : {"garbage", "corrupt", "both"}) {
    for (const double rate : {0.02, 0.05, 0.10}) {
      rplidar_sim::Faults faults;
      const std::string_view name = kind;
      faults.garbage = name != "corrupt";
      faults.corrupt = name != "garbage";
      faults.garbage_rate = faults.corrupt_rate = rate;
      Figures total;
      for (unsigned seed = 1; seed <= SEEDS; ++seed) {
        const auto run = measure(faults, SECONDS, seed);
        total.rotations += run.rotations;
        total.points += run.points;
        total.wrong += run.wrong;
        total.cut += run.cut;
        total.merged += run.merged;
      }
      std::printf("%-9s %4.0f%% %12zu %9zu %15.2f %5zu %7zu\n", kind, rate * 100, total.points,
                  total.wrong,
                  1e6 * static_cast<double>(total.wrong) /
                      static_cast<double>(std::max<std::size_t>(total.points, 1)),
                  total.cut, total.merged);
    }
  }
  return 0;
}
