// ZEDCamera on the simulated SDK: setting maps, camera controls, construction and opening,
// lifecycle and the camera info data.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "korvane/utils/errors.hpp"
#include "quilnet/query.hpp"
#include "quilnet/serialization.hpp"
#include "tests/korvane/sensors/cameras/zed_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace korvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Keeps every entry with the prefix, in its original order. It is used both on the simulated SDK's
// call log and on captured log messages.
std::vector<std::string> calls_starting(const std::vector<std::string>& calls,
                                        const std::string& prefix) {
  std::vector<std::string> found;
  std::ranges::copy_if(calls, std::back_inserter(found),
                       [&](const std::string& call) { return call.starts_with(prefix); });
  return found;
}

// ordered_json keeps insertion order, so comparing these keys with ElementsAre also checks the
// order in which the camera wrote them.
std::vector<std::string> keys(const Json& map) {
  std::vector<std::string> result;
  for (const auto& [key, value] : map.items()) result.push_back(key);
  return result;
}

// True when any captured line was logged at warn level, whatever its text.
bool warned(const LogCapture& log) {
  const auto lines = log.lines();
  return std::ranges::any_of(lines,
                             [](const LogLine& line) { return line.level == spdlog::level::warn; });
}

// Resolution texts are case-sensitive: "hd720" is unknown and falls back to HD1080 with one
// warning. Unit and coordinate-system texts are also case-sensitive but fall back silently, to
// METER and IMAGE. Time reference is matched without regard to case, and any other text, empty
// included, gives CURRENT.
TEST_F(ZEDCameraTest, NameMapsAndTheirFallbacks) {
  auto camera = make_camera(make_config());
  // One camera serves every case: each getter reads whatever text is in the config at the moment
  // it is called.
  auto& config = *camera->_zed_config;
  struct ResolutionCase {
    std::string text;
    sl::RESOLUTION expected;
    std::string warning;
  };
  for (const auto& c : std::vector<ResolutionCase>{
           {"HD2K", sl::RESOLUTION::HD2K, ""},
           {"SVGA", sl::RESOLUTION::SVGA, ""},
           {"hd720", sl::RESOLUTION::HD1080, "Unknown resolution hd720, using HD1080"}}) {
    // A fresh capture per case keeps earlier cases' messages out of the comparison.
    LogCapture log;
    config.resolution = c.text;
    EXPECT_EQ(camera->_get_resolution_enum(), c.expected) << c.text;
    EXPECT_EQ(log.messages(),
              c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
  }
  for (const auto& [text, expected] :
       std::vector<std::pair<std::string, sl::UNIT>>{{"MILLIMETER", sl::UNIT::MILLIMETER},
                                                     {"FOOT", sl::UNIT::FOOT},
                                                     {"millimeter", sl::UNIT::METER},
                                                     {"", sl::UNIT::METER}}) {
    LogCapture log;
    config.coordinate_units = text;
    EXPECT_EQ(camera->_get_coordinate_units_enum(), expected) << text;
    EXPECT_FALSE(warned(log));
  }
  using sl::COORDINATE_SYSTEM;
  for (const auto& [text, expected] : std::vector<std::pair<std::string, COORDINATE_SYSTEM>>{
           {"RIGHT_HANDED_Z_UP_X_FWD", COORDINATE_SYSTEM::RIGHT_HANDED_Z_UP_X_FWD},
           {"LEFT_HANDED_Y_UP", COORDINATE_SYSTEM::LEFT_HANDED_Y_UP},
           {"right_handed_z_up", COORDINATE_SYSTEM::IMAGE}}) {
    LogCapture log;
    config.coordinate_system = text;
    EXPECT_EQ(camera->_get_coordinate_system_enum(), expected) << text;
    EXPECT_FALSE(warned(log));
  }
  for (const auto& [text, expected] : std::vector<std::pair<std::string, sl::TIME_REFERENCE>>{
           {"image", sl::TIME_REFERENCE::IMAGE},
           {"IMAGE", sl::TIME_REFERENCE::IMAGE},
           {"Image", sl::TIME_REFERENCE::IMAGE},
           {"current", sl::TIME_REFERENCE::CURRENT},
           {"CURRENT", sl::TIME_REFERENCE::CURRENT},
           {"", sl::TIME_REFERENCE::CURRENT}}) {
    // The time-reference mapping is static and is called without a camera.
    EXPECT_EQ(TestZEDCamera::_get_time_reference_enum(text), expected) << text;
  }
}

// capabilities state which neural depth modes the simulated SDK reports; warns expects the single
// fallback message.
struct DepthModeCase {
  std::string text;
  sl::Capabilities capabilities;
  sl::DEPTH_MODE expected;
  bool warns;
};

// NEURAL_PLUS falls back to NEURAL when only NEURAL exists. NEURAL and NEURAL_LIGHT fall back to
// QUALITY when no neural mode exists. Modes that need no neural support never warn. Every fallback
// logs the same text.
TEST_F(ZEDCameraTest, DepthModeMapFollowsTheSdksMembers) {
  const sl::Capabilities all;
  const sl::Capabilities none{.neural = false, .neural_light = false, .neural_plus = false};
  const sl::Capabilities neural_only{.neural = true, .neural_light = false, .neural_plus = false};
  const std::vector<DepthModeCase> cases{
      {"NEURAL", all, sl::DEPTH_MODE::NEURAL, false},
      {"NEURAL", none, sl::DEPTH_MODE::QUALITY, true},
      {"NEURAL_PLUS", all, sl::DEPTH_MODE::NEURAL_PLUS, false},
      {"NEURAL_PLUS", neural_only, sl::DEPTH_MODE::NEURAL, true},
      {"NEURAL_LIGHT", none, sl::DEPTH_MODE::QUALITY, true},
      {"NONE", none, sl::DEPTH_MODE::NONE, false},
      {"ULTRA", none, sl::DEPTH_MODE::ULTRA, false},
  };
  auto camera = make_camera(make_config());
  for (const auto& c : cases) {
    // The camera was made before the loop, so each case shows the getter using the capabilities
    // scripted after construction.
    auto s = small_script();
    s.capabilities = c.capabilities;
    script(s);
    camera->_zed_config->depth_mode = c.text;
    LogCapture log;
    EXPECT_EQ(camera->_get_depth_mode_enum(), c.expected) << c.text;
    EXPECT_EQ(log.messages(), c.warns ? std::vector<std::string>{"Unknown depth mode " + c.text +
                                                                 ", using NEURAL if available"}
                                      : std::vector<std::string>{})
        << c.text;
  }
}

// exposure_time says whether the simulated SDK offers the exposure-time control; expected is the
// exact ordered list of set_camera_settings calls.
struct ControlsCase {
  std::string label;
  std::function<void(ZEDCameraConfig&)> arrange;
  bool exposure_time;
  std::vector<std::string> expected;
};

// Defaults apply only the two switches. Zero is applied but negative values are skipped. Integer
// settings come first, then LED status, then exposure time, then the switches.
TEST_F(ZEDCameraTest, ControlsAreAppliedInTheirOrder) {
  const std::vector<ControlsCase> cases{
      {"defaults",
       {},
       true,
       {"set_camera_settings WHITEBALANCE_AUTO 1", "set_camera_settings AEC_AGC 1"}},
      {"0 applied, negatives not",
       [](auto& c) { c.brightness = 0, c.contrast = -5, c.auto_exposure_gain = false; },
       true,
       {"set_camera_settings BRIGHTNESS 0", "set_camera_settings WHITEBALANCE_AUTO 1",
        "set_camera_settings AEC_AGC 0"}},
      {"integers before switches",
       [](auto& c) { c.whitebalance_temperature = 4500, c.exposure_time = 5000, c.led_status = 1; },
       true,
       {"set_camera_settings WHITEBALANCE_TEMPERATURE 4500", "set_camera_settings LED_STATUS 1",
        "set_camera_settings EXPOSURE_TIME 5000", "set_camera_settings WHITEBALANCE_AUTO 1",
        "set_camera_settings AEC_AGC 1"}},
      {"exposure group only with its member",
       [](auto& c) {
         // With the exposure-time control missing from the script, none of these seven values
         // reaches the SDK; only the two switches remain.
         c.exposure_time = 5000, c.analog_gain = 1, c.digital_gain = 2;
         c.exposure_compensation = 3, c.denoising = 4, c.gain = 7, c.exposure = 8;
       },
       false,
       {"set_camera_settings WHITEBALANCE_AUTO 1", "set_camera_settings AEC_AGC 1"}},
  };
  for (const auto& c : cases) {
    auto s = small_script();
    s.capabilities.exposure_time = c.exposure_time;
    script(s);
    // Each case gets its own script and camera, so the call logs of different cases never mix.
    auto camera = make_camera(make_config(c.arrange));
    // Opens the simulated camera and applies the controls directly, bypassing the initialize/start
    // lifecycle.
    camera->_initialize_hardware();
    EXPECT_THAT(calls_starting(simulated()->calls(), "set_camera_settings"),
                ElementsAreArray(c.expected))
        << c.label;
  }
}

TEST_F(ZEDCameraTest, ControlMessagesAndAThrowingSetting) {
  auto camera = make_camera(make_config([](auto& c) { c.auto_exposure_gain = false; }));
  {
    LogCapture log;
    camera->_initialize_hardware();
    // Switch values are logged in capitalised True/False form.
    EXPECT_THAT(calls_starting(log.messages(), "Set "),
                ElementsAre("Set whitebalance_auto to True", "Set auto_exposure_gain to False"));
  }
  auto s = small_script();
  s.throwing_setting = sl::VIDEO_SETTINGS::CONTRAST;
  script(s);
  camera = make_camera(make_config([](auto& c) { c.brightness = 1, c.contrast = 2, c.hue = 3; }));
  // The SDK's sl::Error leaves _initialize_hardware unwrapped. CONTRAST throws after BRIGHTNESS
  // was applied, so hue is never reached.
  EXPECT_THROW(camera->_initialize_hardware(), sl::Error);
  const auto calls = simulated()->calls();
  EXPECT_THAT(calls_starting(calls, "set_camera_settings"),
              ElementsAre("set_camera_settings BRIGHTNESS 1", "set_camera_settings CONTRAST 2"));
  EXPECT_EQ(calls.back(), "close") << "a camera that failed after opening is closed";
}

// The constructor writes into the config it is given: its stream switches override the config's
// enable flags, as DEPTH shows by being re-enabled. A nullopt port keeps the configured 9000,
// while a given port replaces it.
TEST_F(ZEDCameraTest, ConstructorSetsTheStreamSwitchesAndGivenPorts) {
  auto config = make_config();
  config->streams.find(StreamType::RIGHT_RGB)->rtc_port = 9000;
  config->streams.find(StreamType::DEPTH)->enable = false;
  _camera = std::make_shared<TestZEDCamera>(config, 0, std::nullopt);
  const auto& streams = config->streams;
  EXPECT_TRUE(streams.find(StreamType::LEFT_RGB)->enable);
  EXPECT_FALSE(streams.find(StreamType::RIGHT_RGB)->enable);
  EXPECT_TRUE(streams.find(StreamType::DEPTH)->enable);
  EXPECT_EQ(streams.find(StreamType::LEFT_RGB)->rtc_port, 0);
  EXPECT_EQ(streams.find(StreamType::RIGHT_RGB)->rtc_port, 9000);
  _camera = std::make_shared<TestZEDCamera>(config, 8000, 8001, false, true, false);
  EXPECT_FALSE(streams.find(StreamType::LEFT_RGB)->enable);
  EXPECT_TRUE(streams.find(StreamType::RIGHT_RGB)->enable);
  EXPECT_FALSE(streams.find(StreamType::DEPTH)->enable);
  EXPECT_EQ(streams.find(StreamType::RIGHT_RGB)->rtc_port, 8001);
  // The main stream stays LEFT_RGB even when that stream is disabled.
  EXPECT_EQ(_camera->_get_main_stream(), StreamType::LEFT_RGB);
}

// camera_id holds either an integer index or a string serial number.
struct SelectionCase {
  ZEDCameraId camera_id;
  sl::InputType expected;
  std::string error;  // empty: opens
};

// An integer selects by index and a numeric string selects by serial number. The integer equal to
// the serial is treated as an index and fails to open. A non-numeric string is rejected before any
// open.
TEST_F(ZEDCameraTest, OpensTheCameraChosenByIndexOrSerialNumber) {
  // The default script's serial number is the one the simulated camera answers to.
  const auto serial = sl::sim::Script().serial_number;
  using Kind = sl::InputType::Kind;
  const std::vector<SelectionCase> cases{
      {0, {Kind::CAMERA_ID, 0}, ""},
      {std::to_string(serial), {Kind::SERIAL_NUMBER, serial}, ""},
      {static_cast<int>(serial),
       {Kind::CAMERA_ID, serial},
       "Failed to open ZED camera: CAMERA_NOT_DETECTED"},
      {std::string("12ab"), {}, "Invalid camera serial number: 12ab"},
  };
  for (const auto& c : cases) {
    auto camera = make_camera(make_config([&](auto& config) { config.camera_id = c.camera_id; }));
    LogCapture log;
    try {
      camera->_initialize_hardware();
      EXPECT_EQ(c.error, "");
      EXPECT_TRUE(log.contains("ZED camera initialized: 64x48 @ 50 fps, depth mode: NEURAL"));
    } catch (const Error& error) {
      EXPECT_EQ(error.what(), c.error);
    }
    const auto calls = simulated()->calls();
    // An invalid serial is refused before the SDK is asked to open anything.
    if (c.error.starts_with("Invalid")) {
      EXPECT_EQ(std::ranges::count(calls, "open"), 0) << "nothing is opened";
    } else {
      EXPECT_EQ(std::ranges::count(calls, "open"), 1);
    }
    if (c.error.empty()) {
      EXPECT_EQ(simulated()->opened_with()->input, c.expected);
    }
  }
}

// A failed open throws RuntimeError and leaves the status at INITIALIZING.
TEST_F(ZEDCameraTest, OpeningHandsTheConfiguredParametersToTheSdk) {
  auto s = small_script();
  s.open_result = sl::ERROR_CODE::CAMERA_NOT_DETECTED;
  script(s);
  auto failing = make_camera(make_config());
  EXPECT_THAT(
      [&] { failing->initialize(); },
      ::testing::ThrowsMessage<RuntimeError>("Failed to open ZED camera: CAMERA_NOT_DETECTED"));
  EXPECT_EQ(failing->status(), SensorStatus::INITIALIZING);

  script(small_script());
  auto camera = make_camera(make_config([](auto& c) {
    c.resolution = "HD720", c.fps = 14.6, c.depth_mode = "ULTRA", c.depth_min = 0.5;
    c.depth_max = 8.0, c.coordinate_units = "MILLIMETER", c.coordinate_system = "RIGHT_HANDED_Z_UP";
    c.depth_stabilization = 0, c.enable_right_side_measure = true;
    c.enable_image_enhancement = false, c.confidence_threshold = 70;
    c.texture_confidence_threshold = 90, c.enable_fill_mode = false;
  }));
  ASSERT_TRUE(camera->initialize());
  const auto init = *simulated()->opened_with();
  EXPECT_EQ(init.camera_resolution, sl::RESOLUTION::HD720);
  // The fps of 14.6 reaches the SDK as 15, so it is rounded to the nearest integer rather than
  // truncated to 14.
  EXPECT_EQ(init.camera_fps, 15);
  EXPECT_EQ(init.depth_mode, sl::DEPTH_MODE::ULTRA);
  EXPECT_EQ(init.coordinate_units, sl::UNIT::MILLIMETER);
  EXPECT_EQ(init.coordinate_system, sl::COORDINATE_SYSTEM::RIGHT_HANDED_Z_UP);
  EXPECT_EQ(init.depth_minimum_distance, 0.5);
  EXPECT_EQ(init.depth_maximum_distance, 8.0);
  EXPECT_EQ(init.depth_stabilization, 0);
  EXPECT_TRUE(init.enable_right_side_measure);
  EXPECT_FALSE(init.enable_image_enhancement);
  camera->start();
  // Runtime parameters are recorded only at the first grab, so the test waits for the capture
  // thread before reading them.
  ASSERT_TRUE(wait_until([&] { return simulated()->grabbed_with().has_value(); }, 10s, 2ms));
  const auto runtime = *simulated()->grabbed_with();
  EXPECT_EQ(runtime.confidence_threshold, 70);
  EXPECT_EQ(runtime.texture_confidence_threshold, 90);
  EXPECT_FALSE(runtime.enable_fill_mode);
}

// The IMU publisher and its thread exist in every publish mode, NONE included. imu_topic replaces
// the default imu/head.
TEST_F(ZEDCameraTest, ImuPublisherAndThreadExistInEveryPublishMode) {
  for (const auto mode :
       {PublishMode::ZENOH, PublishMode::RTC, PublishMode::BOTH, PublishMode::NONE}) {
    auto subscriber = subscribe("imu/head");
    auto camera = make_camera(make_config([&](auto& c) { c.publish_mode = mode; }));
    LogCapture log;
    ASSERT_TRUE(camera->initialize());
    EXPECT_TRUE(log.contains("Created IMU publisher on topic: imu/head")) << enum_name(mode);
    camera->start();
    EXPECT_TRUE(subscriber->receive(5s).has_value()) << enum_name(mode);
    camera->stop();
  }
  auto subscriber = subscribe("robot_imu");
  auto camera = make_camera(make_config([](auto& c) { c.imu_topic = "robot_imu"; }));
  ASSERT_TRUE(camera->initialize());
  camera->start();
  EXPECT_TRUE(subscriber->receive(5s).has_value());
}

// With enable_imu false the SDK's sensors are never read, no IMU publisher is created and the info
// data has no imu key.
TEST_F(ZEDCameraTest, WithoutImuNoSensorsAreRead) {
  auto camera = make_camera(make_config([](auto& c) { c.enable_imu = false; }));
  LogCapture log;
  ASSERT_TRUE(camera->initialize());
  camera->start();
  // Waiting for five grabs gives the capture loop time in which a sensors read would have shown
  // up.
  ASSERT_TRUE(
      wait_until([&] { return std::ranges::count(simulated()->calls(), "grab") >= 5; }, 10s, 2ms));
  camera->stop();
  EXPECT_TRUE(calls_starting(simulated()->calls(), "get_sensors_data").empty());
  EXPECT_TRUE(calls_starting(log.messages(), "Created IMU publisher").empty());
  EXPECT_FALSE(camera->_get_camera_info_data().contains("imu"));
}

// stop before start leaves the status READY, and a second stop is harmless. Once stopped, the
// camera cannot be started again.
TEST_F(ZEDCameraTest, StopBeforeStartAndTwice) {
  auto camera = make_camera(make_config());
  ASSERT_TRUE(camera->initialize());
  camera->stop();
  EXPECT_EQ(camera->status(), SensorStatus::READY);
  camera->start();
  camera->stop();
  camera->stop();
  EXPECT_EQ(camera->status(), SensorStatus::STOPPED);
  EXPECT_THROW(camera->start(), RuntimeError);
}

// A disabled camera still initializes successfully, but in STOPPED state. A null simulated() shows
// that no SDK camera was created.
TEST_F(ZEDCameraTest, ADisabledCameraIsNeverOpened) {
  auto camera = make_camera(make_config([](auto& c) { c.enable = false; }));
  ASSERT_TRUE(camera->initialize());
  EXPECT_EQ(camera->status(), SensorStatus::STOPPED);
  EXPECT_EQ(simulated(), nullptr);
  EXPECT_THAT([&] { camera->start(); }, ::testing::ThrowsMessage<RuntimeError>(
                                            "Cannot start sensor in SensorStatus.STOPPED state"));
}

// GET_SENSORS_DATA blocks for 3 s. The test checks that the camera is closed exactly once across
// two cleanups and never while that read is still running.
TEST_F(ZEDCameraTest, TheCameraIsClosedOnceAndNeverUnderARunningRead) {
  auto s = small_script();
  s.blocking[sl::sim::Call::GET_SENSORS_DATA] = 3000ms;
  script(s);
  auto camera = make_camera(make_config());
  ASSERT_TRUE(camera->initialize());
  camera->start();
  const auto simulated_camera = simulated();
  ASSERT_TRUE(wait_until(
      [&] { return !calls_starting(simulated_camera->calls(), "get_sensors_data").empty(); }, 10s,
      2ms));
  camera->stop();  // gives up on the blocked IMU thread after its wait
  EXPECT_EQ(camera->status(), SensorStatus::STOPPED);
  camera->_cleanup_hardware();
  camera->_cleanup_hardware();
  EXPECT_FALSE(simulated_camera->closed_under_running_call());
  EXPECT_EQ(std::ranges::count(simulated_camera->calls(), "close"), 1);
}

// Re-initializing closes the first SDK camera and creates a new one.
TEST_F(ZEDCameraTest, ASecondInitializeClosesTheFirstCamera) {
  auto camera = make_camera(make_config());
  camera->_initialize_hardware();
  const auto first = simulated();
  camera->_initialize_hardware();
  EXPECT_EQ(first->calls().back(), "close");
  EXPECT_NE(simulated(), first);
}

// Before opening there are only five keys. camera_id is echoed as the configured string, and
// streams lists left_rgb and depth, with jpeg_quality only on left_rgb.
TEST_F(ZEDCameraTest, CameraInfoDataBeforeOpeningAndWhileOpen) {
  auto camera = make_camera(make_config([](auto& c) { c.camera_id = std::string("40051234"); }));
  const auto before = camera->_get_camera_info_data();
  EXPECT_THAT(keys(before), ElementsAre("type", "camera_id", "configured", "streams", "imu"));
  EXPECT_EQ(before["type"], "ZED_CAMERA");
  EXPECT_EQ(before["camera_id"], "40051234");
  EXPECT_EQ(
      before["configured"].dump(),
      R"({"resolution":"SVGA","fps":50.0,"depth_mode":"NEURAL","depth_min":0.3,"depth_max":20.0})");
  EXPECT_EQ(before["streams"].dump(),
            R"({"left_rgb":{"enabled":true,"topic":"head/left_rgb","jpeg_quality":90},)"
            R"("depth":{"enabled":true,"topic":"head/depth"}})");
  EXPECT_EQ(before["imu"].dump(),
            R"({"enabled":true,"rate":200,"topic":"imu/head","reference":"current"})");

  ASSERT_TRUE(camera->initialize());
  // Once initialized, the info is served as a query on the robot prefix plus "/head/info", with
  // exactly one reply.
  quilnet::QueryClient client(_bus->config());
  const auto replies = client.get(_robot + "/head/info", 5s);
  ASSERT_EQ(replies.size(), 1u);
  const auto reply = quilnet::serialization::deserialize_json(replies[0].payload);
  // Opening inserts the SDK facts between camera_id and configured, and name, status, publish_mode
  // and statistics follow imu.
  EXPECT_THAT(keys(reply),
              ElementsAre("type", "camera_id", "model", "serial_number", "firmware_version",
                          "actual", "calibration", "configured", "streams", "imu", "name", "status",
                          "publish_mode", "statistics"));
  EXPECT_EQ(reply["model"], "SIMULATED");
  // The serial number is a number in the reply, although camera_id was configured as a string.
  EXPECT_EQ(reply["serial_number"], 40051234);
  EXPECT_EQ(reply["actual"].dump(), R"({"width":64,"height":48,"fps":50})");
  EXPECT_THAT(keys(reply["calibration"]), ElementsAre("baseline", "left_cam", "right_cam"));
  EXPECT_THAT(keys(reply["calibration"]["left_cam"]), ElementsAre("fx", "fy", "cx", "cy"));
  // Every digit the SDK gives.
  EXPECT_EQ(reply["calibration"]["left_cam"]["cx"].get<double>(), 64 / 2.0 - 1.3721);
}

// The info keeps the facts read before the unreadable field, drops the rest, then adds configured
// and streams. There is no imu key because the IMU is disabled.
TEST_F(ZEDCameraTest, AnUnreadableCameraFactKeepsWhatWasReadBeforeIt) {
  const std::vector<std::pair<sl::InformationField, std::vector<std::string>>> cases{
      {sl::InformationField::SERIAL_NUMBER, {"type", "camera_id", "model"}},
      {sl::InformationField::CAMERA_BASELINE,
       {"type", "camera_id", "model", "serial_number", "firmware_version", "actual"}},
  };
  for (const auto& [field, expected_keys] : cases) {
    auto s = small_script();
    s.unreadable_information = field;
    script(s);
    auto camera = make_camera(make_config([](auto& c) { c.enable_imu = false; }));
    camera->_initialize_hardware();
    // The capture starts after opening, so the one expected message comes from reading the info
    // data.
    LogCapture log;
    auto expected = expected_keys;
    expected.insert(expected.end(), {"configured", "streams"});
    EXPECT_THAT(keys(camera->_get_camera_info_data()), ElementsAreArray(expected));
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_TRUE(log.messages()[0].starts_with("Could not get ZED camera info: "));
  }
}

}  // namespace
}  // namespace korvane::testing
