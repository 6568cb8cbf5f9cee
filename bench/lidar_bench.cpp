// The lidar's cost: processing one 2,000-point scan (quality and range filters, median
// smoothing, statistics, lidar scan message encoding), and the CPU share of a process that runs
// the RPLiDAR sensor in-process while it publishes 10 scans/s from the scanner simulator.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "cpu_meter.hpp"
#include "korvane/sensors/lidar.hpp"
#include "korvane/utils/network.hpp"
#include "quilnet/router.hpp"
#include "quilnet/subscriber.hpp"
#ifdef RPLIDAR_SIM_PATH
#include "tests/platform/rplidar_driver/simulator_process.hpp"
#endif

namespace {

using namespace korvane;

// Opens the scan thread's processing steps to the benchmark.
class ProcessingSteps : public RPLidarSensor {
 public:
  using RPLidarSensor::_process_scan_data;
  using RPLidarSensor::_store_scan_data;
  using RPLidarSensor::RPLidarSensor;
};

// Builds a validated lidar configuration that sends to loopback UDP; `smoothing` switches the
// median smoothing step on or off, which is the second benchmark argument.
std::shared_ptr<RPLidarConfig> bench_config(bool smoothing) {
  RPLidarConfig config("rplidar", SensorType::LIDAR);
  config.udp_ip = "127.0.0.1";
  config.enable_smoothing = smoothing;
  return make_validated(std::move(config));
}

// A synthetic scan with evenly spaced angles over one turn: for 2000 points, point 500 lies at
// 2π·500/2000 = π/2. The fixed seed 7 makes every run process the same scan.
rplidar::ScanArrays room_scan(std::size_t points) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> range(0.05, 14.0);
  std::uniform_int_distribution<int> quality(0, 63);
  rplidar::ScanArrays scan;
  for (std::size_t i = 0; i < points; ++i) {
    scan.angles.push_back(2 * M_PI * static_cast<double>(i) / static_cast<double>(points));
    scan.ranges.push_back(range(random));
    // Qualities are drawn from 0 to 63 and shifted left by two, so they are multiples of 4 from 0
    // to 252.
    scan.qualities.push_back(quality(random) << 2);
  }
  return scan;
}

// What the scan thread does with one scan after reading it, minus the publish itself.
void BM_ProcessScan(benchmark::State& state) {
  // A nonzero second argument turns on smoothing, so Args({2000, 0}) and Args({2000, 1}) time the
  // same scan without and with it.
  ProcessingSteps sensor(bench_config(state.range(1) != 0));
  const auto raw = room_scan(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto processed = sensor._process_scan_data(raw.angles, raw.ranges, raw.qualities);
    auto scan = std::make_shared<LidarScan2D>();
    // The angle limits come from the points that survived filtering, not from the raw scan.
    const auto [low, high] = std::minmax_element(processed.angles.begin(), processed.angles.end());
    scan->angle_min = *low;
    scan->angle_max = *high;
    scan->timestamp = 1.0;
    // The processed ranges are moved, not copied, into the message so that a copy is not part of
    // what is timed.
    scan->ranges = std::move(processed.ranges);
    // Storing the scan is what feeds get_scan_statistics(), so the statistics are computed over
    // this scan.
    sensor._store_scan_data(scan);
    benchmark::DoNotOptimize(sensor.get_scan_statistics());
    const auto message = serialize_lidar_scan(*scan);
    // Only the last message's size is kept; every iteration encodes the same scan, so it is
    // reported once as a counter.
    bytes = message.size();
    benchmark::DoNotOptimize(message.data());
  }
  state.counters["message_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ProcessScan)->Args({2000, 0})->Args({2000, 1})->Unit(benchmark::kMicrosecond);

#ifdef RPLIDAR_SIM_PATH
// CPU seconds of this process's threads whose name starts with `prefix`.
double cpu_seconds_of_threads(const std::string& prefix) {
  // utime and stime in /proc are counted in clock ticks; dividing by this rate turns them into
  // seconds.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0.0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (!name.starts_with(prefix)) continue;
    std::string stat;
    std::getline(std::ifstream(task.path() / "stat"), stat);
    // The thread name in stat is in parentheses and may hold spaces, so parsing starts two
    // characters after the last ')'. The first field read is then field 3, which makes fields 14
    // and 15 utime and stime.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double utime = 0, stime = 0;
    // Reading stops at field 15, or earlier if the line runs out, in which case both times stay 0.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    // For example, 250 ticks at 100 ticks per second add 2.5 s.
    total += (utime + stime) / ticks;
  }
  return total;
}

// Runs the sensor against the simulator for `seconds` and prints the CPU shares.
void measure_cpu_share(double seconds) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "lidar-bench-XXXXXX").string();
  // Without a temporary folder there is nowhere to write the bus configuration, so no CPU share is
  // measured or printed.
  if (::mkdtemp(pattern.data()) == nullptr) return;
  const fs::path folder = pattern;
  // The search starts from a base derived from the process id, so parallel runs tend to pick
  // different ports. If the search returns no port, 24000 is used.
  const int port =
      find_available_port(20000 + static_cast<int>(::getpid() % 30000), 60000).value_or(24000);
  // The bus configuration file and the two environment variables must exist before
  // Config::from_environment reads them below. ROBOT_NAME carries the pid, so scans stay on this
  // run's topics.
  std::ofstream(folder / "bus.json5")
      << "{ mode: 'peer', connect: { endpoints: ['tcp/127.0.0.1:" << port << "'] } }\n";
  ::setenv("QUILNET_ZENOH_CONFIG", (folder / "bus.json5").c_str(), 1);
  ::setenv("ROBOT_NAME", ("lidar-bench-" + std::to_string(::getpid())).c_str(), 1);
  const auto config = quilnet::Config::from_environment();
  // The router runs inside this process, so its CPU counts in the whole-process figure but not in
  // the sensor threads' figure.
  quilnet::Router router(config);

  rplidar::testing::SimulatorProcess sim({"--rate", "10", "--samples", "2000"});
  RPLidarConfig lidar("rplidar", SensorType::LIDAR);
  lidar.serial_port = sim.device();
  auto sensor = std::make_shared<RPLidarSensor>(make_validated(std::move(lidar)));
  // The subscriber is ready before the sensor starts; the scans of the first second are then
  // drained and not counted.
  quilnet::Subscriber subscriber(std::getenv("ROBOT_NAME") + std::string("/rplidar"), config);
  subscriber.wait_ready(std::chrono::seconds(5));
  sensor->initialize();
  sensor->start();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // past start-up

  // A zero timeout empties whatever has queued without waiting.
  while (subscriber.receive(std::chrono::milliseconds(0))) {
  }  // scans of the start-up second are not counted
  int received = 0;
  const korvane::bench::CpuMeter process_meter;
  // The thread baseline is read right after the process meter starts, so both figures cover the
  // same window.
  const double threads_before =
      cpu_seconds_of_threads("RPLiDAR-") + cpu_seconds_of_threads("Sensor-");
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    // The 200 ms timeout lets the loop check the deadline even when no scan arrives. The overshoot
    // past `end` is included in the measured wall time.
    if (subscriber.receive(std::chrono::milliseconds(200))) ++received;
  }
  const auto process = process_meter.elapsed();
  const double wall = process.wall_seconds;
  const double threads =
      cpu_seconds_of_threads("RPLiDAR-") + cpu_seconds_of_threads("Sensor-") - threads_before;
  sensor->stop();
  sensor->shutdown();

  std::printf("\nRPLiDAR sensor in-process, simulator at 10 scans/s x 2000 samples, %.1f s:\n",
              wall);
  std::printf("  scans received on the bus: %d (%.1f/s)\n", received, received / wall);
  // For example, 0.3 CPU seconds over a 10 s window prints 3.00 %.
  std::printf("  CPU share, sensor threads (scan + publishing): %.2f %% of one core\n",
              100 * threads / wall);
  std::printf(
      "  CPU share, whole process (driver reader, router, subscriber too): %.2f %% of one core\n",
      process.percent_of_one_core());
  fs::remove_all(folder);
}
#endif

}  // namespace

// The Google Benchmark cases run first. The ten-second simulator measurement follows only in
// builds that define RPLIDAR_SIM_PATH.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
#ifdef RPLIDAR_SIM_PATH
  measure_cpu_share(10.0);
#endif
  return 0;
}
