// The RPLiDAR sensor without a scanner: error back-off and reconnection on a driven clock, the
// processing pipeline, the scan buffer and the queries.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "korvane/sensors/lidar.hpp"
#include "tests/korvane/sensors/lidar/manual_clock.hpp"
#include "tests/support/log_capture.hpp"

namespace korvane {
namespace {

using testing::LogCapture;
using testing::ManualClock;

// Opens the steps that the scan thread runs.
class ScanSteps : public RPLidarSensor {
 public:
  using RPLidarSensor::_attempt_reconnection;
  using RPLidarSensor::_check_device_health;
  using RPLidarSensor::_cleanup_hardware;
  using RPLidarSensor::_disconnect_device;
  using RPLidarSensor::_handle_scan_error;
  using RPLidarSensor::_last_connection_time;
  using RPLidarSensor::_log_device_info;
  using RPLidarSensor::_make_scan_record;
  using RPLidarSensor::_process_scan_data;
  using RPLidarSensor::_scan_running;
  using RPLidarSensor::_should_attempt_reconnect;
  using RPLidarSensor::_store_scan_data;
  using RPLidarSensor::RPLidarSensor;
  // _store_scan_data takes a shared_ptr, so store wraps a scan built by value.
  void store(LidarScan2D scan) { _store_scan_data(std::make_shared<LidarScan2D>(std::move(scan))); }
};

// The default port does not exist, so any connection or reconnection attempt fails.
std::shared_ptr<RPLidarConfig> config_for(const std::string& port = "/nonexistent/ttyRPLIDAR") {
  RPLidarConfig config("rplidar", SensorType::LIDAR);
  config.serial_port = port;
  return make_validated(std::move(config));
}

TEST(RPLidarBackOff, SleepsAndLogsGrowWithConsecutiveErrors) {
  auto clock = std::make_shared<ManualClock>();
  ScanSteps sensor(config_for(), clock);
  LogCapture log;
  // Each call counts one more consecutive error and sleeps once on the driven clock, so no real
  // time passes.
  for (int i = 0; i < 12; ++i) sensor._handle_scan_error(std::runtime_error("bad sample"));

  // Errors 1–4 sleep 0.1 s, 5–9 sleep 0.5 s and 10 onwards sleep 1.0 s.
  EXPECT_EQ(clock->sleeps(),
            (std::vector<double>{0.1, 0.1, 0.1, 0.1, 0.5, 0.5, 0.5, 0.5, 0.5, 1.0, 1.0, 1.0}));
  // The error text is logged only for the first error. The count is logged for errors 2–5, and the
  // limit line once, at the tenth error. Errors 6–9, 11 and 12 are silent.
  EXPECT_EQ(
      log.messages(),
      (std::vector<std::string>{
          "RPLiDAR scan error: bad sample", "Consecutive scan errors: 2",
          "Consecutive scan errors: 3", "Consecutive scan errors: 4", "Consecutive scan errors: 5",
          "Maximum consecutive errors reached (10). Connection may be unstable."}));
  const auto status = sensor.get_connection_status();
  EXPECT_EQ(status["consecutive_errors"], 12);
  // The error time is taken before the final 1.0 s sleep, so it trails now by exactly 1.0.
  EXPECT_EQ(status["last_error_time"], clock->now() - 1.0);  // taken before the last sleep
}

TEST(RPLidarReconnection, GateWaitsForTheTimeoutSinceTheLastConnection) {
  auto clock = std::make_shared<ManualClock>();
  ScanSteps sensor(config_for(), clock);
  // The last connection was 2 s ago, and the default timeout is 5 s.
  sensor._last_connection_time = clock->now() - 2.0;
  EXPECT_FALSE(sensor._should_attempt_reconnect());
  clock->advance(3.0);  // exactly 5.0 s
  // At exactly 5.0 s the gate stays shut, because the elapsed time must exceed the timeout.
  EXPECT_FALSE(sensor._should_attempt_reconnect());
  clock->advance(0.001);
  EXPECT_TRUE(sensor._should_attempt_reconnect());
}

TEST(RPLidarReconnection, ThreeFailedAttemptsCloseTheGateForGood) {
  auto clock = std::make_shared<ManualClock>();
  ScanSteps sensor(config_for(), clock);
  // Attempts happen only while the scan is running.
  sensor._scan_running = true;
  LogCapture log;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The clock starts at 1,000,000 s, far past the timeout, so the first attempt is allowed at
    // once. Each attempt fails on the missing port.
    ASSERT_TRUE(sensor._should_attempt_reconnect());
    sensor._attempt_reconnection();
  }
  EXPECT_FALSE(sensor._should_attempt_reconnect());
  clock->advance(3600.0);
  // After three failures the gate stays shut, even an hour later.
  EXPECT_FALSE(sensor._should_attempt_reconnect());

  std::vector<std::string> attempts;
  for (const auto& line : log.messages()) {
    if (line.starts_with("Attempting") || line.starts_with("Reconnection"))
      attempts.push_back(line);
  }
  EXPECT_EQ(attempts, (std::vector<std::string>{
                          "Attempting reconnection #1/3", "Reconnection attempt #1 failed",
                          "Attempting reconnection #2/3", "Reconnection attempt #2 failed",
                          "Attempting reconnection #3/3", "Reconnection attempt #3 failed"}));
  EXPECT_TRUE(log.contains("Connecting to RPLiDAR on port: /nonexistent/ttyRPLIDAR"));
  const auto status = sensor.get_connection_status();
  EXPECT_EQ(status["reconnect_count"], 3);
  EXPECT_EQ(status["max_reconnect_attempts"], 3);
  EXPECT_EQ(status["connected"], false);
}

// A scan thread that outlived stop may reach the reconnection after the clean-up: it must not
// reopen the link.
TEST(RPLidarReconnection, AStoppedScanReopensNothing) {
  ScanSteps sensor(config_for(), std::make_shared<ManualClock>());
  LogCapture log;
  // With _scan_running false, the call returns before logging or counting anything.
  sensor._attempt_reconnection();
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(sensor.get_connection_status()["reconnect_count"], 0);
}

TEST(RPLidarReconnection, NoAttemptsAllowedMeansNoAttempt) {
  RPLidarConfig config("rplidar", SensorType::LIDAR);
  config.udp_ip = "127.0.0.1";
  config.max_reconnect_attempts = 0;
  auto clock = std::make_shared<ManualClock>();
  ScanSteps sensor(make_validated(std::move(config)), clock);
  // A limit of 0 shuts the gate even though plenty of time has passed since the last connection.
  EXPECT_FALSE(sensor._should_attempt_reconnect());
}

TEST(RPLidarLink, StepsWithoutADriverDoNothing) {
  ScanSteps sensor(config_for(), std::make_shared<ManualClock>());
  LogCapture log;
  // Without a driver, the health check reports false, and the info and disconnect steps log
  // nothing.
  EXPECT_FALSE(sensor._check_device_health());
  sensor._log_device_info();
  sensor._disconnect_device();
  EXPECT_TRUE(log.messages().empty());
  // Clean-up may run twice, and it logs on each call.
  sensor._cleanup_hardware();
  sensor._cleanup_hardware();
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"RPLiDAR cleanup complete", "RPLiDAR cleanup complete"}));
}

TEST(RPLidarLink, InitializeWithoutAScannerFails) {
  auto sensor = std::make_shared<RPLidarSensor>(config_for(), std::make_shared<ManualClock>());
  LogCapture log;
  try {
    sensor->initialize();
    FAIL() << "initialize succeeded without a scanner";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Failed to connect to RPLiDAR");
  }
  // A failed initialize leaves the status at INITIALIZING.
  EXPECT_EQ(sensor->status(), SensorStatus::INITIALIZING);
  bool logged = false;
  for (const auto& line : log.messages())
    logged |= line.starts_with("Error connecting to RPLiDAR: ");
  EXPECT_TRUE(logged);
}

// Three parallel arrays, one entry per point.
struct Arrays {
  std::vector<double> angles, ranges;
  std::vector<int> qualities;
};

// udp_ip satisfies the port check, so no serial device is involved.
std::shared_ptr<RPLidarConfig> processing_config(bool filtering, int min_quality, double max_range,
                                                 int downsample, bool smoothing) {
  RPLidarConfig config("rplidar", SensorType::LIDAR);
  config.udp_ip = "127.0.0.1";
  config.enable_filtering = filtering;
  config.min_quality = min_quality;
  config.max_range = max_range;
  config.downsample_factor = downsample;
  config.enable_smoothing = smoothing;
  return make_validated(std::move(config));
}

TEST(RPLidarProcessing, PipelineStepsFollowTheirSettings) {
  // Point 0 has quality 10, below the default 15. Point 4 at 20.0 exceeds max_range 12, and point
  // 6 at 0.05 is below the lower bound the range filter also applies.
  const Arrays in{{0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7},
                  {1.0, 1.0, 9.0, 1.0, 20.0, 1.0, 0.05, 1.0},
                  {10, 60, 60, 60, 60, 60, 60, 60}};
  struct Case {
    const char* what;
    std::shared_ptr<RPLidarConfig> config;
    std::vector<double> angles, ranges;
  };
  // Filtering off returns the input untouched. Quality 0 and max_range 0 turn those filters off.
  // Downsampling by 4 keeps indices 0 and 4. Smoothing leaves five points alone but flattens the
  // 9.0 spike among six.
  const std::vector<Case> cases = {
      {"filtering off ignores every other setting", processing_config(false, 15, 12.0, 4, true),
       in.angles, in.ranges},
      {"quality then range",
       processing_config(true, 15, 12.0, 1, false),
       {0.1, 0.2, 0.3, 0.5, 0.7},
       {1.0, 9.0, 1.0, 1.0, 1.0}},
      {"no quality filter at 0",
       processing_config(true, 0, 12.0, 1, false),
       {0.0, 0.1, 0.2, 0.3, 0.5, 0.7},
       {1.0, 1.0, 9.0, 1.0, 1.0, 1.0}},
      {"no range filter at 0", processing_config(true, 0, 0.0, 1, false), in.angles, in.ranges},
      {"downsampling", processing_config(true, 0, 0.0, 4, false), {0.0, 0.4}, {1.0, 20.0}},
      {"five points are not smoothed",
       processing_config(true, 15, 12.0, 1, true),
       {0.1, 0.2, 0.3, 0.5, 0.7},
       {1.0, 9.0, 1.0, 1.0, 1.0}},
  };
  for (const auto& c : cases) {
    ScanSteps sensor(c.config, std::make_shared<ManualClock>());
    const auto out = sensor._process_scan_data(in.angles, in.ranges, in.qualities);
    EXPECT_EQ(out.angles, c.angles) << c.what;
    EXPECT_EQ(out.ranges, c.ranges) << c.what;
    // Qualities are filtered together with the other arrays and stay parallel to them.
    EXPECT_EQ(out.qualities.size(), out.angles.size()) << c.what;
  }

  ScanSteps smoothing(processing_config(true, 0, 12.0, 1, true), std::make_shared<ManualClock>());
  const auto six = smoothing._process_scan_data(std::vector<double>{0, 1, 2, 3, 4, 5},
                                                std::vector<double>{1, 1, 9, 1, 1, 1},
                                                std::vector<int>{50, 50, 50, 50, 50, 50});
  EXPECT_EQ(six.ranges[2], 1.0);
  EXPECT_EQ(six.angles, (std::vector<double>{0, 1, 2, 3, 4, 5}));
}

TEST(RPLidarProcessing, UnequalArraysAreAnError) {
  ScanSteps sensor(processing_config(false, 15, 12.0, 1, false), std::make_shared<ManualClock>());
  // Arrays of unequal length throw even when filtering is off.
  EXPECT_THROW(sensor._process_scan_data(std::vector<double>{0.0, 0.1}, std::vector<double>{1.0},
                                         std::vector<int>{50, 50}),
               std::exception);
}

TEST(RPLidarScanRecord, FrameAndIntensitiesOfAProcessedScan) {
  RPLidarConfig config("rplidar", SensorType::LIDAR);
  config.udp_ip = "127.0.0.1";
  config.include_intensities = true;
  config.max_range = 8.0;
  ScanSteps sensor(make_validated(std::move(config)), std::make_shared<ManualClock>());

  // angle_min and angle_max are the smallest and largest of {3, 0, 1}. The increment is (3 − 0)/(3
  // − 1) = 1.5. Intensities are quality/255, so 51 becomes 0.2.
  const auto record =
      sensor._make_scan_record(12.5, {{3.0, 0.0, 1.0}, {1.0, 2.0, 3.0}, {0, 51, 255}});
  EXPECT_EQ(record.timestamp, 12.5);
  EXPECT_EQ(record.angle_min, 0.0);
  EXPECT_EQ(record.angle_max, 3.0);
  EXPECT_EQ(record.angle_increment, 1.5);
  EXPECT_EQ(record.scan_time, 0.1);
  EXPECT_EQ(record.range_min, 0.15);
  EXPECT_EQ(record.range_max, 8.0);  // the range filter's bound, not range_max
  EXPECT_EQ(record.ranges, (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_EQ(record.angles, (std::vector<double>{3.0, 0.0, 1.0}));  // each range keeps its angle
  EXPECT_EQ(record.intensities, (std::vector<double>{0.0, 0.2, 1.0}));

  const auto single = sensor._make_scan_record(1.0, {{0.5}, {2.0}, {100}});
  EXPECT_EQ(single.angle_min, single.angle_max);
  // One point gives 0/0, so the increment is NaN.
  EXPECT_TRUE(std::isnan(single.angle_increment));

  ScanSteps plain(config_for(), std::make_shared<ManualClock>());
  // Without include_intensities the record has no intensities.
  EXPECT_TRUE(plain._make_scan_record(1.0, {{0.5}, {2.0}, {100}}).intensities.empty());
}

LidarScan2D numbered(double timestamp, std::vector<double> ranges = {1.0}) {
  LidarScan2D scan;
  scan.timestamp = timestamp;
  scan.angle_min = 0.0;
  scan.angle_max = 1.0;
  scan.ranges = std::move(ranges);
  return scan;
}

TEST(RPLidarQueries, EmptyBuffer) {
  ScanSteps sensor(config_for(), std::make_shared<ManualClock>());
  EXPECT_TRUE(sensor.get_scan_buffer().empty());
  EXPECT_FALSE(sensor.get_scan_statistics().has_value());
  EXPECT_FALSE(sensor.detect_obstacles().has_value());
  // The defaults show a capacity of 10, 3 reconnect attempts and an error limit of 10.
  EXPECT_EQ(sensor.get_connection_status().dump(),
            R"({"connected":false,"scanning":false,"running":false,"reconnect_count":0,)"
            R"("max_reconnect_attempts":3,"consecutive_errors":0,"max_consecutive_errors":10,)"
            R"("last_error_time":0.0,"scan_buffer_size":0,"scan_buffer_capacity":10,)"
            R"("publish_count":0,"last_publish_time":0.0})");
}

TEST(RPLidarQueries, BufferKeepsTheNewestScansOldestFirst) {
  ScanSteps sensor(config_for(), std::make_shared<ManualClock>());
  // Twenty-five scans into a capacity of 10 leave scans 16..25, oldest first.
  for (int i = 1; i <= 25; ++i) sensor.store(numbered(i));
  auto scans = sensor.get_scan_buffer();
  ASSERT_EQ(scans.size(), 10u);
  EXPECT_EQ(scans.front().timestamp, 16.0);
  EXPECT_EQ(scans.back().timestamp, 25.0);
  // get_scan_buffer returns copies, so editing them leaves the stored scans unchanged.
  scans.back().ranges[0] = 99.0;
  EXPECT_EQ(sensor.get_scan_buffer().back().ranges[0], 1.0);
  EXPECT_EQ(sensor.get_connection_status()["scan_buffer_size"], 10);

  RPLidarConfig none("rplidar", SensorType::LIDAR);
  none.udp_ip = "127.0.0.1";
  // A capacity of 0 keeps nothing.
  none.scan_buffer_size = 0;
  ScanSteps unbuffered(make_validated(std::move(none)), std::make_shared<ManualClock>());
  unbuffered.store(numbered(1));
  EXPECT_TRUE(unbuffered.get_scan_buffer().empty());
}

TEST(RPLidarQueries, LocalStatisticsOfTheNewestScan) {
  ScanSteps sensor(config_for(), std::make_shared<ManualClock>());
  sensor.store(numbered(7.0, {9.0}));
  sensor.store(numbered(8.5, {4.0, 1.0, 3.0, 2.0}));
  // Only the newest scan counts: {4,1,3,2} has mean 2.5, population variance (1.5² + 1.5² + 0.5² +
  // 0.5²)/4 = 1.25, and median (2 + 3)/2 = 2.5.
  EXPECT_EQ(sensor.get_scan_statistics()->dump(),
            nlohmann::ordered_json({{"count", 4},
                                    {"min_range", 1.0},
                                    {"max_range", 4.0},
                                    {"mean_range", 2.5},
                                    {"std_range", std::sqrt(1.25)},
                                    {"median_range", 2.5},
                                    {"timestamp", 8.5},
                                    {"point_count", 4}})
                .dump());

  sensor.store(numbered(9.0, {3.0}));
  const auto single = *sensor.get_scan_statistics();
  EXPECT_EQ(single["std_range"], 0.0);
  EXPECT_EQ(single["median_range"], 3.0);
}

TEST(RPLidarQueries, StatisticsWithIntensitiesComeFromTheLibrary) {
  ScanSteps sensor(config_for(), std::make_shared<ManualClock>());
  auto scan = numbered(3.0, {1.0, 2.0});
  scan.intensities = {0.2, 1.0};
  sensor.store(scan);
  const auto stats = *sensor.get_scan_statistics();
  // With intensities present, the result includes mean_intensity, plus the scan's timestamp and
  // point count.
  EXPECT_TRUE(stats.contains("mean_intensity"));
  EXPECT_EQ(stats["timestamp"], 3.0);
  EXPECT_EQ(stats["point_count"], 2);
}

TEST(RPLidarQueries, FailuresAreLoggedAndGiveNothing) {
  ScanSteps sensor(config_for(), std::make_shared<ManualClock>());
  sensor.store(numbered(1.0, {}));
  LogCapture log;
  EXPECT_FALSE(sensor.get_scan_statistics().has_value());
  // An empty newest scan, and then a negative threshold, each make a query log its error and
  // return nothing.
  EXPECT_FALSE(sensor.detect_obstacles(-1.0).has_value());
  const auto lines = log.messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("Error computing scan statistics: "));
  EXPECT_TRUE(lines[1].starts_with("Error detecting obstacles: "));
}

// An object at 1.0 over points 40 to 49 of 100, in a scan whose points are evenly spaced from 0.0
// to 2.0 unless the scan carries its own angles.
TEST(RPLidarQueries, ObstaclesLieAtTheScansAngles) {
  std::vector<double> ranges(100, 5.0);
  for (int i = 40; i < 50; ++i) ranges[static_cast<std::size_t>(i)] = 1.0;
  std::vector<double> packed(100);
  for (std::size_t i = 0; i < packed.size(); ++i) {
    packed[i] = i < 50 ? 0.3 + 0.02 * static_cast<double>(i) : 1.0 + 0.01 * static_cast<double>(i);
  }
  struct Case {
    std::vector<double> angles;
    double start_angle;
  };
  // Without angles, the points step 2/99 from 0, so index 40 lies at 80/99. With packed angles,
  // index 40 lies at 0.3 + 0.8 = 1.1.
  for (const auto& c : {Case{{}, 40 * 2.0 / 99}, Case{packed, 0.3 + 0.02 * 40}}) {
    ScanSteps sensor(config_for(), std::make_shared<ManualClock>());
    auto scan = numbered(1.0, ranges);
    scan.angle_min = 0.0;
    scan.angle_max = 2.0;
    scan.angles = c.angles;
    sensor.store(scan);
    const auto obstacles = sensor.detect_obstacles();
    ASSERT_TRUE(obstacles.has_value());
    std::optional<double> start;
    for (const auto& obstacle : *obstacles) {
      if (obstacle["min_distance"] == 1.0) start = obstacle["start_angle"].get<double>();
    }
    ASSERT_TRUE(start.has_value()) << obstacles->dump();
    EXPECT_DOUBLE_EQ(*start, c.start_angle);
  }
}

}  // namespace
}  // namespace korvane
