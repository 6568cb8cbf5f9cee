// SensorManager in the test's own process: the sensor status map, start and shutdown in both
// modes, with the lidar on the scanner simulator and the real bus.

#include "korvane/sensor_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "korvane/config/loader.hpp"
#include "korvane/core/base.hpp"
#include "korvane/sensor_process.hpp"
#include "korvane/utils/errors.hpp"
#include "lidar_bench.hpp"
#include "support/log_capture.hpp"
#include "utils/scoped_env.hpp"

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;

// Each test gets a LidarBench, and every environment variable the bench reports is set for the
// test's lifetime. That way the manager's configuration file, bus and simulator all come from the
// bench. _bench is declared first, so it is constructed before the constructor body copies its
// environment into _env.
class SensorManagerTest : public ::testing::Test {
 protected:
  explicit SensorManagerTest(bool with_unregistered_camera = true)
      : _bench(with_unregistered_camera) {
    for (const auto& [name, value] : _bench.environment()) _env.set(name, value);
  }

  RobotSensorsConfig configuration() const {
    // Builds a fresh configuration from the bench's file on each call. Tests that make a second
    // manager therefore never share one.
    return load_config(std::nullopt, _bench.config_file());
  }

  LidarBench _bench;
  ScopedEnv _env;
};

// True when any captured message contains text as a substring.
bool mentions(const LogCapture& log, const std::string& text) {
  const auto messages = log.messages();
  return std::any_of(messages.begin(), messages.end(), [&](const std::string& message) {
    return message.find(text) != std::string::npos;
  });
}

TEST_F(SensorManagerTest, MultiProcessStatusMapFollowsTheSensorProcesses) {
  LogCapture log;
  SensorManager manager(configuration());
  EXPECT_TRUE(manager.get_sensor_status().empty());
  manager.start();
  // The camera slot names a class this build lacks: its process ends, the lidar's runs on.
  const SensorStatusMap expected = {{"base_front_camera", false}, {"lidar", true}};
  EXPECT_TRUE(wait_until([&] { return manager.get_sensor_status() == expected; }, 20s));
  EXPECT_TRUE(_bench.receives_scan(20s));
  // Indexing below assumes the lidar is the second managed process and the camera the first.
  ASSERT_EQ(manager.processes.size(), 2u);
  // The pid is read before shutdown so it can still be looked up in /proc afterwards.
  const pid_t lidar = manager.processes[1].second->process.pid();

  manager.shutdown();
  EXPECT_TRUE(manager.get_sensor_status().empty());
  EXPECT_TRUE(process_gone(lidar));
  manager.shutdown();                                     // a second shutdown changes nothing
  EXPECT_FALSE(mentions(log, "Sensor process 'lidar'"));  // an asked-for end is no news
}

TEST_F(SensorManagerTest, SensorProcessThatEndsUnaskedIsReportedAndNotAlive) {
  LogCapture log;
  SensorManager manager(configuration());
  manager.start();
  ASSERT_TRUE(_bench.receives_scan(20s));
  ASSERT_EQ(manager.processes.size(), 2u);
  const pid_t camera = manager.processes[0].second->process.pid();
  const pid_t lidar = manager.processes[1].second->process.pid();

  // SIGKILL leaves the process no chance to exit cleanly. The report then names the signal rather
  // than an exit status.
  ASSERT_EQ(::kill(lidar, SIGKILL), 0);
  const std::vector<LogLine> expected = {
      {spdlog::level::err, "Sensor process 'base_front_camera' (pid " + std::to_string(camera) +
                               ") ended unexpectedly: exited with status 1"},
      {spdlog::level::err, "Sensor process 'lidar' (pid " + std::to_string(lidar) +
                               ") ended unexpectedly: killed by SIGKILL"}};
  const auto reports = [&] {
    std::vector<LogLine> found;
    for (const auto& line : log.lines()) {
      if (line.message.find("ended unexpectedly") != std::string::npos) found.push_back(line);
    }
    // The camera's process fails on its own, maybe after the kill: compare regardless of order.
    std::sort(found.begin(), found.end(),
              [](const LogLine& a, const LogLine& b) { return a.message < b.message; });
    return found;
  };
  EXPECT_TRUE(wait_until([&] { return reports() == expected; }, 20s))
      << ::testing::PrintToString(log.messages());
  EXPECT_EQ(manager.get_sensor_status(),
            (SensorStatusMap{{"base_front_camera", false}, {"lidar", false}}));

  manager.shutdown();
  // Shutting down dead processes adds no further report, and the killed lidar is sent no SIGTERM.
  EXPECT_EQ(reports(), expected);
  EXPECT_FALSE(mentions(log, "Sending SIGTERM to lidar"));
}

TEST_F(SensorManagerTest, SingleProcessRunsTheSensorsInPlaceAndSkipsTheOnesThatFail) {
  SensorManager manager(configuration(), /*use_multiprocess=*/false);
  manager.start();
  EXPECT_EQ(manager.get_sensor_status(), (SensorStatusMap{{"lidar", true}}));
  EXPECT_TRUE(_bench.receives_scan(20s));
  // Single-process mode forks no sensor processes. The one child is the bench's scanner simulator.
  EXPECT_TRUE(children_of(::getpid()).size() == 1);  // the simulator only
  manager.shutdown();
  EXPECT_TRUE(manager.get_sensor_status().empty());
  EXPECT_TRUE(manager.sensors.empty());
}

TEST_F(SensorManagerTest, StartWhileRunningOnlyWarnsAndStartAfterShutdownStartsAgain) {
  LogCapture log;
  SensorManager manager(configuration(), /*use_multiprocess=*/false);
  manager.start();
  // Cleared so that only what the second start logs is examined.
  log.clear();
  manager.start();
  // The sensor's own threads may still be logging; the second start itself only warns.
  const auto messages = log.messages();
  EXPECT_THAT(messages, ::testing::Contains("Sensor manager already running"));
  // No message containing "Start" means the second call started nothing.
  EXPECT_THAT(messages, ::testing::Not(::testing::Contains(::testing::HasSubstr("Start"))));
  manager.shutdown();
  manager.start();
  EXPECT_EQ(manager.get_sensor_status(), (SensorStatusMap{{"lidar", true}}));
}

TEST(SensorManagerLifecycleTest, ManagerWithoutEnabledSensorsStillCountsAsRunning) {
  TempDir home;
  ScopedEnv env;
  env.set("HOME", home.path().string());
  // No bench here: a temporary HOME and a private bus configuration on a free port block. The
  // default configuration enables no sensors.
  env.set("QUILNET_ZENOH_CONFIG", write_bus_config(home.path(), free_bus_port()).string());
  LogCapture log;
  SensorManager manager(get_default_config());
  // A shutdown before any start must log nothing, as the following check shows.
  manager.shutdown();
  EXPECT_TRUE(log.messages().empty());
  manager.start();
  EXPECT_TRUE(log.contains("Starting sensor manager in multi-process mode"));
  EXPECT_TRUE(log.contains("No sensors enabled"));
  EXPECT_TRUE(manager.running());
  manager.shutdown();
  EXPECT_TRUE(log.contains("Shutting down sensor manager"));
  EXPECT_TRUE(log.contains("Sensor manager shutdown complete"));
}

// A sensor whose every read fails, so its publishing thread dies.
class FailingSensor : public BaseSensor {
 public:
  // An IMU configuration named "failing", validated like any other sensor record.
  FailingSensor() : BaseSensor(make_validated(SensorConfig("failing", SensorType::IMU))) {}

 protected:
  void _initialize_hardware() override {}
  // Every read throws, so the sensor's publishing thread ends and its status becomes ERROR, which
  // the test waits for.
  std::any _read_data() override { throw RuntimeError("device unplugged"); }
  quilnet::Bytes _serialize_data(const std::any&) override { return {}; }
};

TEST(SensorManagerLifecycleTest, InProcessSensorWhosePublishingThreadDiedIsNotReportedAlive) {
  TempDir home;
  ScopedEnv env;
  env.set("HOME", home.path().string());
  env.set("QUILNET_ZENOH_CONFIG", write_bus_config(home.path(), free_bus_port()).string());
  env.set("ROBOT_NAME", unique_robot_name("failing"));
  SensorManager manager(get_default_config(), /*use_multiprocess=*/false);
  manager.start();  // hosts the bus router
  auto sensor = std::make_shared<FailingSensor>();
  ASSERT_TRUE(sensor->initialize());
  sensor->start();
  // Added straight into manager.sensors without going through start. The status map then reports
  // it from the sensor's own state, which is false once its thread has died.
  manager.sensors.emplace_back("imu", sensor);
  EXPECT_TRUE(wait_until([&] { return sensor->status() == SensorStatus::ERROR; }, 10s));
  EXPECT_EQ(manager.get_sensor_status(), (SensorStatusMap{{"imu", false}}));
  manager.shutdown();
}

}  // namespace
}  // namespace korvane::testing
