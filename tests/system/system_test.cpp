// The whole system as a user runs it: `korvane launch` with the lidar on the scanner simulator,
// the stereo camera on the simulated camera and a USB camera that is a video file found through
// the fake v4l2-ctl; bus_probe, a subscriber in a process of its own, decodes what they publish;
// the query services answer; a headless Chromium viewer plays the stereo camera's stream. Each
// test runs in a private network namespace with only loopback up, with a bus of its own.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "korvane/process_fixture.hpp"
#include "korvane/sensors/cameras/fake_v4l2.hpp"
#include "korvane/sensors/cameras/video_file.hpp"
#include "quilnet/config.hpp"
#include "quilnet/query.hpp"
#include "quilnet/serialization.hpp"
#include "tools/viewer/loopback_netns.hpp"
#include "tools/viewer/viewer_driver.hpp"

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Generous bounds on conditions, for a loaded machine: they only keep a broken build from hanging.
constexpr auto START_DEADLINE = 60s;
constexpr auto DATA_DEADLINE = 60s;
// The launcher's shutdown is bounded (about 5 s for the sensor processes, 1 s per forced kill).
constexpr auto EXIT_DEADLINE = 30s;
constexpr int STEREO_RTC_PORT = 8765;  // the network namespace is this test's alone
constexpr const char* USB_NODE = "video97";

// What a stream's newest good message holds, as bus_probe describes it.
struct Stream {
  std::string kind;
  std::string topic;
  std::string description;  // empty: any good message
};

// Scans, left colour at 800x600 (SVGA), depth, IMU with the magnetometer, the USB camera's frames.
const std::vector<Stream> STREAMS = {
    {"scan", "lidar/scan", ""},
    {"image", "camera/head/left_rgb", "800x600 jpeg"},
    {"depth", "camera/head/depth", "800x600 depth"},
    {"imu", "imu/head_camera", "imu with magnetometer"},
    {"image", "camera/front", "320x240 jpeg"},
};

// One machine with the three sensors' devices: the scanner simulator on a pseudo-terminal, the
// fake video tool listing a video file, the simulated stereo camera; a private HOME, bus and
// robot name; the launcher and bus_probe once started.
class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string netns_failure = enter_loopback_namespace();
    ASSERT_TRUE(netns_failure.empty()) << netns_failure;
    ASSERT_NO_FATAL_FAILURE(start_simulator());
    // The fake tool sets PATH for this whole process; only the launcher shall see it, node not.
    const std::string path = std::getenv("PATH");
    _tool = std::make_unique<FakeV4l2>();
    ::setenv("PATH", path.c_str(), 1);
    const auto node = (_tool->dev() / USB_NODE).string();
    write_video(node, 900, 320, 240);
    _tool->set_listing("USB Camera (usb-3):\n\t" + node + "\n");
    _tool->set_formats(USB_NODE, "[0]: 'MJPG'\nSize: Discrete 320x240\n(30.000 fps)\n");
    write_configuration();
  }

  void TearDown() override {
    _probe.reset();
    _launcher.reset();
  }

  void start_simulator() {
    const auto link = _home.path() / "lidar";
    const auto path_file = _home.path() / "lidar-path";
    _simulator = std::make_unique<TestProcess>(
        std::vector<std::string>{RPLIDAR_SIM, "--link", link.string(), "--path-file",
                                 path_file.string()},
        TestProcess::Options().set_log_file(_home.path() / "simulator.log"));
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(path_file); }, 10s))
        << _simulator->log();
  }

  void write_configuration() {
    std::ofstream(_config_file)
        << "lidar:\n  enable: true\n  name: lidar\n  topic: lidar/scan\n  serial_port: "
        << (_home.path() / "lidar").string() << "\n"
        << "head_camera:\n  enable: true\n  name: head_camera\n  topic: camera/head\n"
           "  resolution: SVGA\n  fps: 15.0\n  publish_mode: BOTH\n  enable_left_rgb: true\n"
           "  enable_right_rgb: false\n  enable_depth: true\n  enable_imu: true\n"
           "  left_rtc_port: "
        << STEREO_RTC_PORT << "\n"
        << "base_front_camera:\n  enable: true\n  name: camera_front\n  topic: camera/front\n"
           "  device_id: 0\n  width: 320\n  height: 240\n  fps: 15.0\n  publish_mode: ZENOH\n";
  }

  void launch(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {KORVANE_PROGRAM, "launch", "--config", _config_file.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto env = _tool->environment();
    env.insert({{"HOME", _home.path().string()},
                {"QUILNET_ZENOH_CONFIG", _bus_config.string()},
                {"ROBOT_NAME", _robot},
                {"ROBOT_MODEL", ""},
                {"KORVANE_CONFIG", ""},
                {"KORVANE_ZED_SDK", "simulated"},
                {"SPDLOG_LEVEL", "debug"}});
    _launcher = std::make_unique<TestProcess>(
        argv, TestProcess::Options().set_env(env).set_log_file(_home.path() / "launch.log"));
    ASSERT_TRUE(wait_until([&] { return logged("Sensors running. Press Ctrl+C to exit."); },
                           START_DEADLINE))
        << _launcher->log();

    std::vector<std::string> probe = {BUS_PROBE, "--interval", "0.5"};
    for (const auto& stream : STREAMS) probe.push_back(stream.kind + "=" + key(stream.topic));
    _probe = std::make_unique<TestProcess>(
        probe, TestProcess::Options()
                   .set_env({{"QUILNET_ZENOH_CONFIG", _bus_config.string()}})
                   .set_log_file(_home.path() / "probe.log"));
  }

  bool logged(const std::string& text) const {
    return _launcher->log().find(text) != std::string::npos;
  }

  std::string key(const std::string& topic) const { return _robot + "/" + topic; }

  // bus_probe's newest report: per key, what it received so far.
  Json probe_report() const {
    const auto log = _probe->log();
    const auto end = log.rfind("}\n");
    if (end == std::string::npos) return Json::object();
    const auto begin = log.rfind('\n', end);
    const auto line = log.substr(begin == std::string::npos ? 0 : begin + 1, end + 1 - (begin + 1));
    const auto report = Json::parse(line, nullptr, false);
    return report.is_discarded() ? Json::object() : report.value("streams", Json::object());
  }

  std::uint64_t received(const Json& report, const std::string& topic) const {
    const auto entry = report.find(key(topic));
    return entry == report.end() ? 0 : entry->value("received", std::uint64_t{0});
  }

  // Waits until every stream of `streams` has brought `count` more messages than in `since`,
  // then checks that none was bad and what the newest good one held.
  void expect_streams_flow(const std::vector<Stream>& streams, const Json& since, int count) {
    Json report;
    const bool flowed = wait_until(
        [&] {
          report = probe_report();
          for (const auto& stream : streams) {
            if (received(report, stream.topic) < received(since, stream.topic) + count)
              return false;
          }
          return true;
        },
        DATA_DEADLINE);
    EXPECT_TRUE(flowed) << report.dump(1) << "\n" << _launcher->log();
    for (const auto& stream : streams) {
      const auto& entry = report.value(key(stream.topic), Json::object());
      EXPECT_EQ(entry.value("bad", -1), 0) << stream.topic << ": " << entry.dump();
      const auto last = entry.value("last", std::string());
      if (stream.description.empty()) {
        EXPECT_FALSE(last.empty()) << stream.topic;
      } else {
        EXPECT_EQ(last, stream.description) << stream.topic;
      }
    }
  }

  // The JSON replies to a query on `topic`.
  std::vector<Json> query(const std::string& topic,
                          std::chrono::milliseconds timeout = 10000ms) const {
    quilnet::QueryClient client(
        quilnet::Config::for_endpoint("tcp/127.0.0.1:" + std::to_string(_port)));
    std::vector<Json> replies;
    for (const auto& reply : client.get(key(topic), timeout)) {
      replies.push_back(
          Json::parse(quilnet::serialization::deserialize_json(reply.payload).dump()));
    }
    return replies;
  }

  // The sensor process of `slot`, once the launcher has started it.
  pid_t sensor_process(const std::string& slot) const {
    for (pid_t child : children_of(_launcher->pid())) {
      if (command_line(child).find("korvane-sensor " + slot + " ") != std::string::npos)
        return child;
    }
    return 0;
  }

  // SIGINT ends the launcher with status 0 within its bounded shutdown, leaving nothing behind.
  void interrupt_and_expect_clean_end(const std::vector<pid_t>& sensor_processes) {
    _probe->signal(SIGTERM);
    EXPECT_EQ(_probe->wait_exit(10s), 0) << _probe->log();
    _launcher->signal(SIGINT);
    EXPECT_EQ(_launcher->wait_exit(EXIT_DEADLINE), 0) << _launcher->log();
    EXPECT_TRUE(logged("Sensor manager shutdown complete")) << _launcher->log();
    EXPECT_FALSE(logged("Force killing")) << _launcher->log();
    for (pid_t pid : sensor_processes)
      EXPECT_TRUE(wait_until([&] { return process_gone(pid); }, 10s)) << pid;
  }

  TempDir _home;
  int _port = free_bus_port();
  std::filesystem::path _bus_config = write_bus_config(_home.path(), _port);
  std::string _robot = unique_robot_name("system");
  std::filesystem::path _config_file = _home.path() / "robot.yaml";
  std::unique_ptr<TestProcess> _simulator;
  std::unique_ptr<FakeV4l2> _tool;
  std::unique_ptr<TestProcess> _launcher;
  std::unique_ptr<TestProcess> _probe;
};

TEST_F(SystemTest, MultiProcessSystemPublishesAnswersStreamsSurvivesALostSensorAndStopsCleanly) {
  ASSERT_NO_FATAL_FAILURE(launch());
  const std::vector<std::string> slots = {"lidar", "head_camera", "base_front_camera"};
  std::vector<pid_t> processes;
  for (const auto& slot : slots) {
    ASSERT_TRUE(wait_until([&] { return sensor_process(slot) != 0; }, START_DEADLINE)) << slot;
    processes.push_back(sensor_process(slot));
  }
  expect_streams_flow(STREAMS, Json::object(), 5);

  const auto stereo_info = query("camera/head/info");
  ASSERT_EQ(stereo_info.size(), 1u) << _launcher->log();
  EXPECT_EQ(stereo_info[0].value("type", ""), "ZED_CAMERA") << stereo_info[0].dump();
  // The USB camera's stream shares "camera/front/info" only in RTC or BOTH mode; here it is alone.
  const auto usb_info = query("camera/front/info");
  ASSERT_EQ(usb_info.size(), 1u) << _launcher->log();
  EXPECT_EQ(usb_info[0].value("type", ""), "RGB_CAMERA") << usb_info[0].dump();
  EXPECT_EQ(usb_info[0].value("status", ""), "running") << usb_info[0].dump();
  const auto stream_info = query("camera/head/left_rgb/info");
  ASSERT_EQ(stream_info.size(), 1u) << _launcher->log();
  EXPECT_EQ(stream_info[0].value("stream_type", ""), "LEFT_RGB");
  // In the namespace the outbound address probe finds no route: the address is loopback's.
  EXPECT_EQ(stream_info[0].value("signaling_url", ""),
            "ws://127.0.0.1:" + std::to_string(STEREO_RTC_PORT));

  {
    ViewerDriver viewers(KORVANE_VIEWER_DIR "/drive_viewers.mjs",
                         {"--port", std::to_string(STEREO_RTC_PORT), "--mode", "test"});
    const auto played = viewers.next_event(120s);
    ASSERT_TRUE(played.has_value()) << "the viewer driver gave no result";
    ASSERT_EQ((*played)["event"], "viewers") << played->dump();
    for (const auto& viewer : (*played)["viewers"]) {
      EXPECT_EQ(viewer["width"], 800) << viewer;
      EXPECT_EQ(viewer["height"], 600) << viewer;
      EXPECT_GE(viewer["frames"].get<int>(), 10) << viewer;
    }
    const auto closed = viewers.next_event(60s);
    ASSERT_TRUE(closed.has_value());
    ASSERT_EQ((*closed)["event"], "closed-one") << closed->dump();
    viewers.go_on();
    const auto still = viewers.next_event(60s);
    ASSERT_TRUE(still.has_value());
    EXPECT_EQ((*still)["event"], "still-playing") << still->dump();
  }

  // The USB camera's process dies by hand: the launcher says so, its services go with it, the
  // other sensors go on, and the shutdown knows it is gone (no signal is sent to it).
  const pid_t usb_camera = sensor_process("base_front_camera");
  ASSERT_EQ(::kill(usb_camera, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return process_gone(usb_camera); }, 10s));
  const std::string lost = "Sensor process 'base_front_camera' (pid " + std::to_string(usb_camera) +
                           ") ended unexpectedly: killed by SIGKILL";
  EXPECT_TRUE(wait_until([&] { return logged(lost); }, 10s)) << _launcher->log();
  EXPECT_TRUE(query("camera/front/info", 2000ms).empty());
  std::vector<Stream> survivors(STREAMS.begin(), STREAMS.end() - 1);
  expect_streams_flow(survivors, probe_report(), 5);

  interrupt_and_expect_clean_end(processes);
  EXPECT_TRUE(logged("Sending SIGTERM to lidar")) << _launcher->log();
  EXPECT_TRUE(logged("Sending SIGTERM to head_camera")) << _launcher->log();
  EXPECT_FALSE(logged("Sending SIGTERM to base_front_camera")) << _launcher->log();
  EXPECT_FALSE(logged("Sensor process 'lidar'")) << _launcher->log();
  EXPECT_FALSE(logged("Sensor process 'head_camera'")) << _launcher->log();
}

TEST_F(SystemTest, SingleProcessSystemPublishesAnswersAndStopsCleanly) {
  ASSERT_NO_FATAL_FAILURE(launch({"--single-process"}));
  EXPECT_TRUE(children_of(_launcher->pid()).empty());
  expect_streams_flow(STREAMS, Json::object(), 3);

  const auto stereo_info = query("camera/head/info");
  ASSERT_EQ(stereo_info.size(), 1u) << _launcher->log();
  EXPECT_EQ(stereo_info[0].value("type", ""), "ZED_CAMERA");

  interrupt_and_expect_clean_end({});
  for (const auto* slot : {"lidar", "head_camera", "base_front_camera"}) {
    EXPECT_TRUE(logged(std::string("Stopped sensor: ") + slot)) << _launcher->log();
  }
}

}  // namespace
}  // namespace korvane::testing
