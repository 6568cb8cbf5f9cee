// `korvane launch` with the lidar on the scanner simulator: real processes, the real bus.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>

#include "../lidar_bench.hpp"
#include "../process_fixture.hpp"

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;

// Shutdown is bounded (about 5 s of waiting, 1 s per kill, the sensor's own stop): generous
// deadlines only keep a broken build from hanging.
constexpr auto EXIT_DEADLINE = 30s;

// Each test builds a LidarBench, which holds the simulated scanner, the configuration file, HOME
// and the environment, then starts the launcher on it. Both are held by unique_ptr so that start
// can be called inside the test body with that test's arguments.
class LaunchTest : public ::testing::Test {
 protected:
  // Returns only after the launcher logs that its sensors are running, or fails after 30 s with
  // the log attached.
  void start(std::vector<std::string> extra = {}, bool with_failing_camera = false) {
    _bench = std::make_unique<LidarBench>(with_failing_camera);
    std::vector<std::string> argv = {KORVANE_PROGRAM, "launch", "--config",
                                     _bench->config_file().string()};
    // Extra arguments go after --config, so each test adds its flags to the same base command.
    argv.insert(argv.end(), extra.begin(), extra.end());
    _launcher =
        std::make_unique<TestProcess>(argv, TestProcess::Options()
                                                .set_env(_bench->environment())
                                                .set_log_file(_bench->home() / "launch.log"));
    ASSERT_TRUE(wait_until([&] { return contains("Sensors running. Press Ctrl+C to exit."); }, 30s))
        << _launcher->log();
  }

  // Searches the whole log on every call, so it finds text no matter when the text was written.
  bool contains(const std::string& text) const {
    return _launcher->log().find(text) != std::string::npos;
  }

  // The sensor process of `slot`, once the launcher has started it.
  pid_t sensor_process(const std::string& slot) const {
    // Matching "korvane-sensor <slot> " with the trailing space keeps one slot's name from
    // matching a longer one. For example, "base" does not match "korvane-sensor base_front_camera
    // ".
    for (pid_t child : children_of(_launcher->pid())) {
      if (command_line(child).find("korvane-sensor " + slot + " ") != std::string::npos)
        return child;
    }
    // 0 means no child runs that slot; the tests use this value to mean the process has gone.
    return 0;
  }

  std::unique_ptr<LidarBench> _bench;
  std::unique_ptr<TestProcess> _launcher;
};

// The parameter is the signal sent to the launcher.
class LaunchSignalTest : public LaunchTest, public ::testing::WithParamInterface<int> {};

TEST_P(LaunchSignalTest, SignalStopsEverySensorProcessAndEndsWithStatusZero) {
  start({}, /*with_failing_camera=*/true);
  // A scan must arrive first, so the lidar process is known to be running before its pid is taken.
  ASSERT_TRUE(_bench->receives_scan(20s)) << _launcher->log();
  const pid_t lidar = sensor_process("lidar");
  ASSERT_NE(lidar, 0);

  // No camera is attached: the camera slot's process fails alone, the lidar goes on.
  ASSERT_TRUE(wait_until(
      [&] {
        return contains(
            "[base_front_camera] Sensor process error: "
            "No USB cameras found");
      },
      20s))
      << _launcher->log();
  // It logs before it ends.
  EXPECT_TRUE(wait_until([&] { return sensor_process("base_front_camera") == 0; }, 20s));
  // Scans still arrive after the camera has failed.
  EXPECT_TRUE(_bench->receives_scan(20s));

  _launcher->signal(GetParam());
  EXPECT_EQ(_launcher->wait_exit(EXIT_DEADLINE), 0) << _launcher->log();
  const auto log = _launcher->log();
  EXPECT_NE(log.find("Received interrupt signal, shutting down sensors..."), std::string::npos);
  // The sensor process is told of signal 15 whichever of SIGINT or SIGTERM the launcher received.
  EXPECT_NE(log.find("Sensor process received signal 15, shutting down..."), std::string::npos);
  EXPECT_NE(log.find("Sensor manager shutdown complete"), std::string::npos);
  // No force kill: the lidar stopped within the launcher's wait.
  EXPECT_EQ(log.find("Force killing"), std::string::npos);
  EXPECT_TRUE(process_gone(lidar));
}

INSTANTIATE_TEST_SUITE_P(Signals, LaunchSignalTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           return info.param == SIGINT ? "SIGINT" : "SIGTERM";
                         });

// The parameter is the number of SIGINTs sent to the launcher.
class LaunchStubbornSensorTest : public LaunchTest, public ::testing::WithParamInterface<int> {};

TEST_P(LaunchStubbornSensorTest,
       SensorProcessThatIgnoresSigtermIsKilledWhateverFurtherSignalsCome) {
  start();
  const pid_t lidar = sensor_process("lidar");
  ASSERT_NE(lidar, 0);
  // A sensor process that publishes has its SIGTERM handler: before that, SIGTERM's default
  // action would end it even while stopped.
  ASSERT_TRUE(_bench->receives_scan(20s)) << _launcher->log();
  // A stopped process cannot run its SIGTERM handler, so the signal stays pending and only SIGKILL
  // ends the process.
  ASSERT_EQ(::kill(lidar, SIGSTOP), 0);

  _launcher->signal(SIGINT);
  // In the "Twice" case, the second SIGINT is sent only once shutdown has begun, so it arrives
  // while the launcher is waiting on the stopped lidar. The exit status must still be 0, and the
  // lidar must still be force killed.
  for (int extra = 1; extra < GetParam(); ++extra) {
    ASSERT_TRUE(wait_until([&] { return contains("Shutting down sensor manager"); }, 10s));
    _launcher->signal(SIGINT);
  }
  EXPECT_EQ(_launcher->wait_exit(EXIT_DEADLINE), 0) << _launcher->log();
  EXPECT_NE(_launcher->log().find("Force killing process lidar"), std::string::npos)
      << _launcher->log();
  EXPECT_NE(_launcher->log().find("Sensor manager shutdown complete"), std::string::npos);
  // SIGKILL acts even on a stopped process.
  EXPECT_TRUE(wait_until([&] { return process_gone(lidar); }, 10s));
}

INSTANTIATE_TEST_SUITE_P(Interrupts, LaunchStubbornSensorTest, ::testing::Values(1, 2),
                         [](const auto& info) { return info.param == 1 ? "Once" : "Twice"; });

// SIGKILL cannot be handled, so the launcher stops no children itself. Its status is 128 + 9 =
// 137, yet the lidar process must end anyway.
TEST_F(LaunchTest, SensorProcessesEndWhenTheLauncherIsKilled) {
  start();
  const pid_t lidar = sensor_process("lidar");
  ASSERT_NE(lidar, 0);
  _launcher->signal(SIGKILL);
  EXPECT_EQ(_launcher->wait_exit(EXIT_DEADLINE), 128 + SIGKILL);
  EXPECT_TRUE(wait_until([&] { return process_gone(lidar); }, 10s));
}

TEST_F(LaunchTest, SingleProcessRunsTheSensorInsideTheLauncher) {
  start({"--single-process"});
  ASSERT_TRUE(_bench->receives_scan(20s)) << _launcher->log();
  EXPECT_TRUE(contains("Starting sensor manager in single-process mode"));
  EXPECT_TRUE(contains("Started sensor: lidar"));
  // In single-process mode the sensor runs in the launcher itself, so the launcher has no
  // children.
  EXPECT_TRUE(children_of(_launcher->pid()).empty());

  _launcher->signal(SIGTERM);
  EXPECT_EQ(_launcher->wait_exit(EXIT_DEADLINE), 0) << _launcher->log();
  EXPECT_TRUE(contains("Stopped sensor: lidar"));
  EXPECT_TRUE(contains("Sensor manager shutdown complete"));
}

// Launches that end before any sensor runs, or run none: a private HOME and bus, no scanner.
class LaunchWithoutSensorsTest : public ::testing::Test {
 protected:
  // Uses the same try_emplace pattern as the gen-cfg fixture. Each launch gets its own bus
  // configuration, a unique robot name, and an empty model and configuration path unless the
  // caller sets them.
  std::unique_ptr<TestProcess> launch(std::vector<std::string> args,
                                      std::map<std::string, std::string> env = {},
                                      std::optional<int> pending_signal = std::nullopt) {
    args.insert(args.begin(), {KORVANE_PROGRAM, "launch"});
    env.try_emplace("HOME", _home.path().string());
    env.try_emplace("QUILNET_ZENOH_CONFIG", _bus_config.string());
    env.try_emplace("ROBOT_NAME", unique_robot_name("nosensors"));
    env.try_emplace("ROBOT_MODEL", "");
    env.try_emplace("KORVANE_CONFIG", "");
    return std::make_unique<TestProcess>(args, TestProcess::Options()
                                                   .set_env(env)
                                                   .set_log_file(_home.path() / "launch.log")
                                                   .set_pending_signal(pending_signal));
  }

  TempDir _home;
  // Members are initialised in declaration order, so `_home` exists before write_bus_config writes
  // into it.
  std::filesystem::path _bus_config = write_bus_config(_home.path(), free_bus_port());
};

TEST_F(LaunchWithoutSensorsTest, UnsupportedModelWithoutConfigurationFileEndsWithStatusOne) {
  auto launcher = launch({"--robot", "tovi-9"});
  EXPECT_EQ(launcher->wait_exit(EXIT_DEADLINE), 1);
  const auto log = launcher->log();
  EXPECT_NE(log.find("Unsupported robot model: tovi-9"), std::string::npos) << log;
  EXPECT_NE(log.find("Supported models: tovi-1"), std::string::npos) << log;
  EXPECT_EQ(log.find("Starting sensor manager"), std::string::npos) << log;
}

TEST_F(LaunchWithoutSensorsTest, MissingConfigurationFileFailsTheLaunchNamingIt) {
  const auto missing = (_home.path() / "nowhere.yaml").string();
  // A named file skips the model test, whatever the model.
  auto launcher = launch({"--config", missing, "--robot", "tovi-9"});
  EXPECT_EQ(launcher->wait_exit(EXIT_DEADLINE), 1);
  const auto log = launcher->log();
  EXPECT_NE(log.find("Failed to launch sensors: Configuration file not found: " + missing),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Unsupported robot model"), std::string::npos) << log;
  EXPECT_EQ(log.find("Shutting down sensor manager"), std::string::npos) << log;
}

TEST_F(LaunchWithoutSensorsTest, OnlyANameThatIsNoSensorSlotIsWarnedAbout) {
  // Every slot absent: "lidar" is a slot the file lacks, "lidr" no slot at all.
  const auto file = _home.path() / "empty.yaml";
  // A file that holds only robot_model leaves every sensor slot absent.
  std::ofstream(file) << "robot_model: tovi-1\n";
  auto launcher = launch({"--config", file.string(), "--sensor", "lidr", "--sensor", "lidar"});
  ASSERT_TRUE(wait_until(
      [&] { return launcher->log().find("Sensors running.") != std::string::npos; }, 30s))
      << launcher->log();
  const auto log = launcher->log();
  EXPECT_NE(log.find("Unknown sensor: lidr"), std::string::npos) << log;
  // "lidar" is a known slot, so it is enabled without a warning even though the file lacks it.
  EXPECT_EQ(log.find("Unknown sensor: lidar"), std::string::npos) << log;
  EXPECT_NE(log.find("Enabled sensor: lidr"), std::string::npos) << log;
  EXPECT_NE(log.find("Enabled sensor: lidar"), std::string::npos) << log;
  EXPECT_NE(log.find("No sensors enabled"), std::string::npos) << log;
  launcher->signal(SIGTERM);
  EXPECT_EQ(launcher->wait_exit(EXIT_DEADLINE), 0) << launcher->log();
}

TEST_F(LaunchWithoutSensorsTest, ConfigurationThatIsNoRegularFileFailsTheLaunchAtOnce) {
  // A FIFO without a writer would block the load for good.
  const auto fifo = _home.path() / "sensors.yaml";
  // mkfifo creates a named pipe with no writer, which would block an ordinary open-and-read
  // forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto launcher = launch({"--config", fifo.string()});
  EXPECT_EQ(launcher->wait_exit(EXIT_DEADLINE), 1) << launcher->log();
  const auto log = launcher->log();
  EXPECT_NE(log.find("Failed to launch sensors: Not a regular file: '" + fifo.string() + "'"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Starting sensor manager"), std::string::npos) << log;
}

class LaunchEarlySignalTest : public LaunchWithoutSensorsTest,
                              public ::testing::WithParamInterface<int> {};

TEST_P(LaunchEarlySignalTest, SignalBeforeTheHandlersEndsTheProcessAsThatSignalDoes) {
  // The signal is left pending when the launcher starts, so it arrives before any handler is
  // installed.
  auto launcher = launch({}, {}, GetParam());
  EXPECT_EQ(launcher->wait_exit(EXIT_DEADLINE), 128 + GetParam()) << launcher->log();
  const auto log = launcher->log();
  EXPECT_EQ(log.find("Keyboard interrupt received"), std::string::npos) << log;
  EXPECT_EQ(log.find("Starting sensor manager"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Signals, LaunchEarlySignalTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           return info.param == SIGINT ? "SIGINT" : "SIGTERM";
                         });

TEST_F(LaunchWithoutSensorsTest, FoundConfigurationFileIsLoggedTwice) {
  const auto file = _home.path() / "found.yaml";
  std::ofstream(file) << "lidar: null\n";
  auto launcher = launch({}, {{"KORVANE_CONFIG", file.string()}});
  ASSERT_TRUE(wait_until(
      [&] { return launcher->log().find("Sensors running.") != std::string::npos; }, 30s))
      << launcher->log();
  const auto log = launcher->log();
  const std::string line = "Found configuration file: " + file.string();
  const auto first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  // Searching from first + 1 finds the second occurrence; the next search must then find no third
  // one.
  const auto second = log.find(line, first + 1);
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_EQ(log.find(line, second + 1), std::string::npos) << log;
  launcher->signal(SIGINT);
  EXPECT_EQ(launcher->wait_exit(EXIT_DEADLINE), 0) << launcher->log();
}

TEST_F(LaunchWithoutSensorsTest, MalformedCommandLineIsRefusedWithUsage) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--sensor", "a", "b"}, std::vector<std::string>{"--bogus"}}) {
    auto launcher = launch(args);
    const auto status = launcher->wait_exit(EXIT_DEADLINE);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_EQ(launcher->log().find("Starting sensor manager"), std::string::npos);
  }
}

}  // namespace
}  // namespace korvane::testing
