// The RPLiDAR sensor against the scanner simulator (pty, and one UDP case), publishing on a bus of
// its own: connection and health, scans on the bus, faults on the line, a dropped link, stop.

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "korvane/sensors/lidar.hpp"
#include "korvane/utils/errors.hpp"
#include "korvane/utils/log.hpp"
#include "quilnet/subscriber.hpp"
#include "room.hpp"
#include "tests/platform/rplidar_driver/simulator_process.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rplidar::testing::SimulatorProcess;
using testing::LogCapture;
using testing::wait_until;

// The farthest surface of the simulated room, in metres.
double room_extent() {
  // Samples the simulator's room every 0.05 degrees, 7200 angles over a full turn, and keeps the
  // largest distance after converting millimetres to metres, so the result is only as fine as that
  // step.
  double farthest = 0.0;
  for (double angle = 0.0; angle < 360.0; angle += 0.05) {
    farthest = std::max(farthest, rplidar_sim::room_distance_mm(angle) / 1000.0);
  }
  return farthest;
}

// A router on free ports named by QUILNET_ZENOH_CONFIG, and a robot name of its own.
class RPLidarSimTest : public ::testing::Test {
 protected:
  // The bus is built inside the temporary folder, and the robot name carries the process id so
  // that concurrent test processes get separate names. subscribe listens on that name plus
  // "/rplidar", and ROBOT_NAME is overwritten before any sensor is made.
  void SetUp() override {
    _bus.emplace(_folder.path());
    _robot = "lidar-test-" + std::to_string(::getpid());
    ::setenv("ROBOT_NAME", _robot.c_str(), 1);
  }

  // Stops any sensor a test left running before releasing it, and releases the bus last, so no
  // scan thread is still running when the bus goes away.
  void TearDown() override {
    if (_sensor) _sensor->stop();
    _sensor.reset();
    _bus.reset();
  }

  // Points the sensor at the simulator's pseudo-terminal at 115200 baud and returns the config
  // through make_validated.
  std::shared_ptr<RPLidarConfig> serial_config(const SimulatorProcess& sim) {
    RPLidarConfig config("rplidar", SensorType::LIDAR);
    config.serial_port = sim.device();
    config.serial_baudrate = 115200;
    return make_validated(std::move(config));
  }

  // Keeping the sensor in _sensor lets TearDown stop it even when a failed assertion ends the test
  // early.
  std::shared_ptr<RPLidarSensor> make_sensor(std::shared_ptr<RPLidarConfig> config) {
    _sensor = std::make_shared<RPLidarSensor>(std::move(config));
    return _sensor;
  }

  // EXPECT rather than ASSERT because ASSERT cannot return a value, so a subscriber that is not
  // ready within 5 s records a failure but is still returned.
  std::unique_ptr<quilnet::Subscriber> subscribe() {
    auto subscriber = std::make_unique<quilnet::Subscriber>(_robot + "/rplidar", _bus->config());
    EXPECT_TRUE(subscriber->wait_ready(5s));
    return subscriber;
  }

  // Decodes `count` scans from the bus and checks that each is a plausible view of the room.
  void expect_room_scans(quilnet::Subscriber& subscriber, int count) {
    // room_extent is computed once per call and bounds every range in every scan.
    const double extent = room_extent();
    for (int i = 0; i < count; ++i) {
      const auto sample = subscriber.receive(5s);
      ASSERT_TRUE(sample.has_value()) << "scan " << i << " never arrived";
      const LidarScan2D scan = BaseLidar2DSensor::deserialize_data(sample->payload);
      // An ASSERT here returns only from this helper and not from the calling test; the remaining
      // checks still run after it.
      ASSERT_GT(scan.ranges.size(), 50u);
      for (double range : scan.ranges) {
        // The lower bound is 0.15 m less 1e-6, so a range of exactly 0.15 m passes despite
        // rounding, and the upper bound allows 0.01 m beyond the farthest sampled wall.
        EXPECT_GE(range, 0.15 - 1e-6);
        EXPECT_LE(range, extent + 0.01);
      }
      EXPECT_GE(scan.angle_min, 0.0);
      EXPECT_LT(scan.angle_max, 2 * M_PI);
      EXPECT_LT(scan.angle_min, scan.angle_max);
      // The timestamp is seconds since the epoch and must lie within 30 s of the wall clock.
      EXPECT_NEAR(scan.timestamp, static_cast<double>(std::time(nullptr)), 30.0);
      // range_max and scan_time are compared exactly, so any change to these values in the sensor
      // fails this check.
      EXPECT_EQ(scan.range_max, 12.0);
      EXPECT_EQ(scan.scan_time, 0.1);
    }
  }

  // Declared before _bus, so members are destroyed in reverse order: the bus goes away before the
  // folder it lives in.
  testing::TempDir _folder{"korvane-lidar"};
  // Optional so the bus can be built in SetUp and released explicitly in TearDown.
  std::optional<testing::PrivateBus> _bus;
  std::string _robot;
  std::shared_ptr<RPLidarSensor> _sensor;
};

// One scanner the sensor reads, and how many scans of the room must reach the bus.
struct ScannerCase {
  const char* name;
  std::vector<std::string> options;
  SimulatorProcess::Transport transport;
  int scans;
};

// The same end-to-end test runs over either transport; only the config and the expected connection
// log line differ.
class RPLidarSimScanners : public RPLidarSimTest,
                           public ::testing::WithParamInterface<ScannerCase> {
 protected:
  // The UDP config sets no serial port, only loopback and the port the simulator reports.
  std::shared_ptr<RPLidarConfig> config_for(const SimulatorProcess& sim) {
    if (GetParam().transport == SimulatorProcess::Transport::pty) return serial_config(sim);
    RPLidarConfig config("rplidar", SensorType::LIDAR);
    config.udp_ip = "127.0.0.1";
    config.udp_port = sim.udp_port();
    return make_validated(std::move(config));
  }
  // Builds the exact line initialize must log for the chosen transport, naming the device or the
  // UDP endpoint.
  static std::string connecting_line(const SimulatorProcess& sim) {
    if (GetParam().transport == SimulatorProcess::Transport::pty) {
      return "Connecting to RPLiDAR on port: " + sim.device();
    }
    return "Connecting to RPLiDAR via UDP: 127.0.0.1:" + std::to_string(sim.udp_port());
  }
};

TEST_P(RPLidarSimScanners, PublishScansOfTheRoomFromStartToShutdown) {
  const ScannerCase& scanner = GetParam();
  SimulatorProcess sim(scanner.options, scanner.transport);
  auto sensor = make_sensor(config_for(sim));
  // Created before initialize so the connection, health and info lines logged during initialize
  // are captured.
  LogCapture log;
  ASSERT_TRUE(sensor->initialize());
  EXPECT_TRUE(log.contains(connecting_line(sim)));
  EXPECT_TRUE(log.contains("RPLiDAR Health: Good (status: 0)"));
  bool info = false;
  // Only the prefix of the info line is fixed, so the lines are scanned for it instead of matched
  // exactly.
  for (const auto& line : log.messages()) info |= line.starts_with("RPLiDAR Info - Model: ");
  EXPECT_TRUE(info);

  // Subscribing after initialize but before start lets the first scans published after start be
  // received.
  auto subscriber = subscribe();
  sensor->start();
  EXPECT_TRUE(log.contains("RPLiDAR started - Filtering: True, Smoothing: False, Downsample: 1x"));
  expect_room_scans(*subscriber, scanner.scans);

  // A scan is counted just after it is sent, so the count may trail what the subscriber saw.
  EXPECT_TRUE(wait_until(
      [&] { return sensor->get_connection_status()["publish_count"] >= scanner.scans; }, 5s));
  auto status = sensor->get_connection_status();
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["scanning"], true);
  EXPECT_EQ(status["running"], true);
  EXPECT_GT(status["scan_buffer_size"].get<int>(), 0);
  EXPECT_TRUE(sensor->get_scan_statistics().has_value());
  EXPECT_TRUE(sensor->detect_obstacles().has_value());

  // stop ends scanning but keeps the link open; only shutdown closes the link and clears the scan
  // buffer.
  sensor->stop();
  EXPECT_EQ(sensor->status(), SensorStatus::STOPPED);
  status = sensor->get_connection_status();
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["scanning"], false);
  EXPECT_EQ(status["connected"], true);  // stop keeps the link
  EXPECT_FALSE(log.contains("RPLiDAR scan thread did not terminate cleanly"));

  sensor->shutdown();
  EXPECT_EQ(sensor->get_connection_status()["connected"], false);
  EXPECT_TRUE(sensor->get_scan_buffer().empty());
}

// Garbage and corrupted samples on the line never become points: every scan stays in the room.
INSTANTIATE_TEST_SUITE_P(
    Scanners, RPLidarSimScanners,
    ::testing::Values(
        ScannerCase{"Serial", {"--samples", "720"}, SimulatorProcess::Transport::pty, 5},
        ScannerCase{"SerialWithGarbageAndCorruptedSamples",
                    {"--garbage", "--corrupt"},
                    SimulatorProcess::Transport::pty,
                    5},
        ScannerCase{"Udp", {}, SimulatorProcess::Transport::udp, 3}),
    [](const ::testing::TestParamInfo<ScannerCase>& info) { return info.param.name; });

// A warning health lets initialize succeed with a logged code, while an error health makes it
// throw and leaves the sensor disconnected.
TEST_F(RPLidarSimTest, HealthDecidesWhetherInitializationSucceeds) {
  {
    SimulatorProcess sim({"--health", "warning", "--error-code", "7"});
    auto sensor = make_sensor(serial_config(sim));
    LogCapture log;
    EXPECT_TRUE(sensor->initialize());
    EXPECT_TRUE(log.contains("RPLiDAR Health: Warning (status: 1)"));
    EXPECT_TRUE(log.contains("RPLiDAR health warning (code: 7)"));
    sensor->shutdown();
  }
  {
    SimulatorProcess sim({"--health", "error", "--error-code", "3"});
    auto sensor = make_sensor(serial_config(sim));
    LogCapture log;
    // try with FAIL is used instead of EXPECT_THROW so the exception message can be compared.
    try {
      sensor->initialize();
      FAIL() << "a scanner in error was accepted";
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "RPLiDAR health check failed");
    }
    EXPECT_TRUE(log.contains("RPLiDAR Health: Error (status: 2)"));
    EXPECT_TRUE(log.contains("RPLiDAR health error (code: 3). Device may require maintenance."));
    EXPECT_EQ(sensor->get_connection_status()["connected"], false);
  }
}

// Descriptors of this process open on `device`.
int open_descriptors_of(const fs::path& device) {
  // canonical resolves the device path so it compares equal to what the /proc/self/fd links read.
  // Entries whose link cannot be read, such as a descriptor that closes mid-listing, yield an
  // empty path and are not counted.
  const auto target = fs::canonical(device);
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    if (fs::read_symlink(entry.path(), ignored) == target) ++count;
  }
  return count;
}

// Counts, whenever the sensor announces a connection, the descriptors already open on a device.
class OpenLinksAtConnect : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit OpenLinksAtConnect(fs::path device) : _device(std::move(device)) {}
  std::vector<int> counts() {
    // mutex_ is the base sink's mutex, which spdlog holds while calling sink_it_, so reading the
    // counts does not race with a log call from the scan thread.
    std::lock_guard lock(mutex_);
    return _counts;
  }

 protected:
  // Matching the "Connecting to RPLiDAR" prefix counts both serial and UDP announcements, and the
  // count is taken when the line is logged.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (std::string_view(msg.payload.data(), msg.payload.size())
            .starts_with("Connecting to RPLiDAR")) {
      _counts.push_back(open_descriptors_of(_device));
    }
  }
  // Nothing is buffered, so there is nothing to flush.
  void flush_() override {}

 private:
  fs::path _device;
  std::vector<int> _counts;
};

TEST_F(RPLidarSimTest, SecondInitializeClosesTheFirstLinkFirst) {
  SimulatorProcess sim;
  auto sensor = make_sensor(serial_config(sim));
  auto probe = std::make_shared<OpenLinksAtConnect>(sim.device());
  // The probe is added to the process-wide logger and must be removed before any assertion can end
  // the test.
  log::logger().sinks().push_back(probe);
  const bool first = sensor->initialize();
  const bool second = sensor->initialize();
  auto& sinks = log::logger().sinks();
  // Removed before the ASSERT below, so a failure cannot leave the probe attached for later tests.
  sinks.erase(std::remove(sinks.begin(), sinks.end(), probe), sinks.end());
  ASSERT_TRUE(first && second);
  // One entry per connection announcement: {0, 0} means that at the second connect no descriptor
  // on the device was still open from the first.
  EXPECT_EQ(probe->counts(), (std::vector<int>{0, 0}));
  // After two initializations exactly one link remains, and shutdown at the end closes it.
  EXPECT_EQ(open_descriptors_of(sim.device()), 1);
  sensor->shutdown();
  EXPECT_EQ(open_descriptors_of(sim.device()), 0);
}

TEST_F(RPLidarSimTest, DroppedLinkComesBack) {
  SimulatorProcess sim;
  auto config = serial_config(sim);
  // A short connection timeout makes the drop noticed quickly, so the reconnection runs within the
  // 15 s wait.
  config->connection_timeout = 0.2;
  config->max_reconnect_attempts = 50;  // attempts 0.1 s apart outlast the outage
  auto sensor = make_sensor(config);
  ASSERT_TRUE(sensor->initialize());
  auto subscriber = subscribe();
  sensor->start();
  ASSERT_TRUE(subscriber->receive(5s).has_value());

  // Captured only from here, so every matched line belongs to the reconnection.
  LogCapture log;
  sim.control("drop 0.5");
  ASSERT_TRUE(wait_until([&] { return log.contains("Reconnection successful!"); }, 15s));
  EXPECT_TRUE(log.contains("Attempting reconnection #1/50"));
  // A successful reconnection resets reconnect_count to 0.
  EXPECT_EQ(sensor->get_connection_status()["reconnect_count"], 0);

  // Scans taken after the reconnection reach the bus.
  const auto published = sensor->get_connection_status()["publish_count"].get<int>();
  ASSERT_TRUE(wait_until(
      [&] { return sensor->get_connection_status()["publish_count"].get<int>() > published + 2; },
      10s));
  // Drains everything already queued, including scans from before the drop, so expect_room_scans
  // decodes only fresh ones.
  while (subscriber->receive(100ms)) {
  }
  expect_room_scans(*subscriber, 2);
}

// The expected message names 3 attempts, the count this config gets when max_reconnect_attempts is
// not set.
TEST_F(RPLidarSimTest, ScannerLostBeyondTheReconnectionAttemptsIsReported) {
  SimulatorProcess sim;
  auto config = serial_config(sim);
  config->connection_timeout = 0.2;
  auto sensor = make_sensor(config);
  ASSERT_TRUE(sensor->initialize());
  sensor->start();
  // A non-empty buffer shows the scan thread is running before the link is dropped.
  ASSERT_TRUE(wait_until([&] { return !sensor->get_scan_buffer().empty(); }, 5s));

  LogCapture log;
  sim.control("drop 600");
  ASSERT_TRUE(wait_until([&] { return sensor->status() == SensorStatus::ERROR; }, 15s));
  EXPECT_FALSE(sensor->is_healthy());
  // After the failure, stats carries the error as a JSON string.
  const auto error = sensor->stats()["error_message"];
  ASSERT_TRUE(error.is_string());
  EXPECT_EQ(error.get<std::string>(),
            "RPLiDAR scanner lost: no connection after 3 reconnection attempts");
  EXPECT_TRUE(log.contains("Reconnection attempt #3 failed"));
  EXPECT_EQ(sensor->get_connection_status()["running"], false);
  sensor->stop();
}

// A scanner that acknowledges the start of a scan and then sends nothing is not back.
TEST_F(RPLidarSimTest, ReconnectionSucceedsOnlyOnceScansFlowAgain) {
  // Starting a scan with no data following must not count as a recovered link.
  SimulatorProcess sim;
  auto config = serial_config(sim);
  config->connection_timeout = 0.2;
  config->max_reconnect_attempts = 50;
  auto sensor = make_sensor(config);
  ASSERT_TRUE(sensor->initialize());
  sensor->start();
  ASSERT_TRUE(wait_until([&] { return !sensor->get_scan_buffer().empty(); }, 5s));

  LogCapture log;
  sim.control("stall on");
  // Reaching attempt #2 with no success logged shows the first attempt was rejected although the
  // scanner acknowledged the scan start.
  ASSERT_TRUE(wait_until([&] { return log.contains("Attempting reconnection #2/50"); }, 20s));
  EXPECT_FALSE(log.contains("Reconnection successful!"));
  EXPECT_GE(sensor->get_connection_status()["reconnect_count"].get<int>(), 2);

  sim.control("stall off");
  ASSERT_TRUE(wait_until([&] { return log.contains("Reconnection successful!"); }, 20s));
  // Once scans flow again, the counter resets and the sensor is back to RUNNING.
  EXPECT_EQ(sensor->get_connection_status()["reconnect_count"], 0);
  EXPECT_EQ(sensor->status(), SensorStatus::RUNNING);
}

TEST_F(RPLidarSimTest, UnhealthyScannerAfterADropIsLetGoAndRetried) {
  SimulatorProcess sim;
  auto config = serial_config(sim);
  config->connection_timeout = 1.0;
  config->max_reconnect_attempts = 50;
  auto sensor = make_sensor(config);
  ASSERT_TRUE(sensor->initialize());
  sensor->start();
  ASSERT_TRUE(wait_until([&] { return !sensor->get_scan_buffer().empty(); }, 5s));

  LogCapture log;
  // The health is set to error before the drop, so the first reconnection finds a connected
  // scanner that reports an error.
  sim.control("health error 5");
  sim.control("drop 0.3");
  ASSERT_TRUE(wait_until([&] { return log.contains("Reconnection attempt #1 failed"); }, 15s));
  EXPECT_TRUE(log.contains("RPLiDAR health error (code: 5). Device may require maintenance."));
  // The connected but unusable link is closed again, so the gate can send the next attempt.
  EXPECT_EQ(sensor->get_connection_status()["connected"], false);

  sim.control("health good");
  ASSERT_TRUE(wait_until([&] { return log.contains("Reconnection successful!"); }, 15s));
  // A newer timestamp on the last buffered scan proves scans are being stored again after
  // reconnection.
  const auto stored = sensor->get_scan_buffer().back().timestamp;
  EXPECT_TRUE(wait_until([&] { return sensor->get_scan_buffer().back().timestamp > stored; }, 5s));
}

TEST_F(RPLidarSimTest, StopEndsTheScanThreadWhileReadsFindNothing) {
  SimulatorProcess sim;
  auto sensor = make_sensor(serial_config(sim));
  ASSERT_TRUE(sensor->initialize());
  sensor->start();
  ASSERT_TRUE(wait_until([&] { return !sensor->get_scan_buffer().empty(); }, 5s));
  // The simulator stops sending, and the scan thread keeps waiting on reads.
  sim.control("silent on");
  // Once no scan has come for a while, the scan thread sits in reads that wait and find nothing.
  ASSERT_TRUE(wait_until(
      [&] {
        // Seconds since the epoch as a double, the unit the scan timestamps are compared in.
        const double now =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        return sensor->get_scan_buffer().back().timestamp < now - 0.5;
      },
      5s));
  LogCapture log;
  // stop must end a thread blocked in empty reads without logging an unclean termination.
  sensor->stop();
  EXPECT_FALSE(log.contains("RPLiDAR scan thread did not terminate cleanly"));
  EXPECT_EQ(sensor->get_connection_status()["running"], false);
  EXPECT_EQ(sensor->status(), SensorStatus::STOPPED);
}

}  // namespace
}  // namespace korvane
