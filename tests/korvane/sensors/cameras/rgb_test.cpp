// The USB RGB camera: its record, the choice of a camera, and the driver against the fake video
// tool with video files as cameras and a private bus.

#include "korvane/sensors/cameras/rgb.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fake_v4l2.hpp"
#include "korvane/utils/errors.hpp"
#include "quilnet/query.hpp"
#include "quilnet/serialization.hpp"
#include "quilnet/subscriber.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/wait.hpp"
#include "video_file.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing::FakeV4l2;
using testing::LogCapture;
using testing::wait_until;

// Runs its action when the scope ends, on every way out: a camera whose callbacks use a test's
// local state is shut down before that state goes.
struct AtExit {
  // The action must be set: calling an empty std::function throws std::bad_function_call, and a
  // throw out of this destructor ends the program.
  std::function<void()> action;
  ~AtExit() { action(); }
};

// The setter runs before validate(), so each test sees the fields that validate() derives from its
// changes, such as type, topic and the RGB stream entry.
std::shared_ptr<RGBCameraConfig> rgb_config(const std::function<void(RGBCameraConfig&)>& set = {}) {
  auto config = std::make_shared<RGBCameraConfig>("camera_front");
  if (set) set(*config);
  config->validate();
  return config;
}

// --- The record ---

StreamConfig stream(StreamType type, bool enable, std::string topic, std::optional<int> rtc_port,
                    int jpeg_quality) {
  // Builds the stream entry a test expects, so that whole entries can be compared with EXPECT_EQ.
  StreamConfig config(type);
  config.enable = enable;
  config.topic = std::move(topic);
  config.rtc_port = rtc_port;
  config.jpeg_quality = jpeg_quality;
  return config;
}

// validate() overrides a wrong type with CAMERA_RGB and derives the topic from the name: "Front
// Cam" becomes "front_cam". With an empty name the topic stays empty and the RGB stream falls back
// to "camera/rgb". An explicit topic, jpeg_quality and rtc_port are copied into the entry.
TEST(RGBCameraConfig, AddsItsRGBStreamFromItsOwnSettings) {
  auto named = rgb_config([](auto& c) {
    c.name = "Front Cam";
    c.type = SensorType::IMU;
  });
  EXPECT_EQ(named->type, SensorType::CAMERA_RGB);
  EXPECT_EQ(named->topic, "front_cam");
  ASSERT_EQ(named->streams.size(), 1u);
  EXPECT_EQ(*named->streams.find(StreamType::RGB),
            (stream(StreamType::RGB, true, "front_cam", std::nullopt, 90)));

  auto unnamed = rgb_config([](auto& c) { c.name = ""; });
  EXPECT_EQ(unnamed->topic, "");
  EXPECT_EQ(unnamed->streams.find(StreamType::RGB)->topic, "camera/rgb");

  auto tuned = rgb_config([](auto& c) {
    c.topic = "camera/base_front";
    c.jpeg_quality = 85;
    c.rtc_port = 50000;
  });
  EXPECT_EQ(*tuned->streams.find(StreamType::RGB),
            (stream(StreamType::RGB, true, "camera/base_front", 50000, 85)));
  tuned->jpeg_quality = 10;  // the entry, once made, alone counts
  // The quality is still 85, not 10, because the entry holds its own copy of the value.
  EXPECT_EQ(tuned->streams.find(StreamType::RGB)->jpeg_quality, 85);
}

// An RGB entry given before validate() is kept as it is (disabled, quality 70) rather than rebuilt
// from the config's 85 and 50000. The DEPTH entry also stays, which makes two entries.
TEST(RGBCameraConfig, KeepsConfiguredStreamsAndRefusesBadDimensions) {
  const auto own_rgb = stream(StreamType::RGB, false, "mine", std::nullopt, 70);
  const auto depth = stream(StreamType::DEPTH, true, "depth", std::nullopt, 90);
  auto config = rgb_config([&](auto& c) {
    c.jpeg_quality = 85;
    c.rtc_port = 50000;
    c.streams.insert_or_assign(StreamType::DEPTH, depth);
    c.streams.insert_or_assign(StreamType::RGB, own_rgb);
  });
  EXPECT_EQ(config->streams.size(), 2u);
  EXPECT_EQ(*config->streams.find(StreamType::RGB), own_rgb);
  EXPECT_EQ(*config->streams.find(StreamType::DEPTH), depth);

  // Built directly rather than through rgb_config, because that helper calls validate() itself and
  // would throw before the expectation.
  RGBCameraConfig narrow("camera");
  narrow.width = 0;
  EXPECT_THROW(narrow.validate(), ValueError);
}

// --- Choosing a camera ---

struct SelectionCase {
  std::string name;
  // Either a position (an int) or a node path (a string). Text such as "1" counts as a path, not
  // as a position.
  DeviceId selector;
  // The alias is matched against the cameras' paths when the selector is -1.
  std::string alias;
  // Index into the camera list that _select_camera must return.
  std::size_t chosen;
  // Whether any line is logged, which happens only when selection falls back to the first camera.
  bool warned;
};

class SelectCamera : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(SelectCamera, ChoosesByPositionLinkNameOrNodePath) {
  // Left and Right both carry a camera_front link that differs only in case. Right's /dev/video3
  // is its second path, not its first.
  const std::vector<USBCamera> cameras = {
      USBCamera("Left", {"/dev/video0", "/dev/camera_front", "/dev/v4l/by-id/usb-left"}, 0),
      USBCamera("Right", {"/dev/video2", "/dev/Camera_Front", "/dev/video3"}, 2)};
  LogCapture log;
  EXPECT_EQ(_select_camera(cameras, GetParam().selector, GetParam().alias), GetParam().chosen);
  // Any logged line counts as the warning, and the messages are printed when the check fails.
  EXPECT_EQ(!log.lines().empty(), GetParam().warned) << ::testing::PrintToString(log.messages());
}

// A position of 2 is past the two cameras, -5 is negative, and "1" is text, so all three fall back
// to 0 with a warning. With -1, "camera_front" matches links of both cameras without regard to
// case, and the last match (index 1) wins. "video3" matches Right's node name. Only a camera's
// first path is accepted as a node path, so "/dev/video3" and Left's by-id link fall back.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelectCamera,
    ::testing::Values(
        SelectionCase{"FirstPosition", 0, "camera_front", 0, false},
        SelectionCase{"SecondPosition", 1, "", 1, false},
        SelectionCase{"PositionOutOfRange", 2, "", 0, true},
        SelectionCase{"NegativePosition", -5, "", 0, true},
        SelectionCase{"PositionAsText", std::string("1"), "", 0, true},
        SelectionCase{"LinkNameLastMatchWins", -1, "camera_front", 1, false},
        SelectionCase{"LinkNameAnyCase", -1, "CAMERA_front", 1, false},
        SelectionCase{"NodeNameAsAlias", -1, "video3", 1, false},
        SelectionCase{"NoAlias", -1, "", 0, true},
        SelectionCase{"NodePath", std::string("/dev/video2"), "", 1, false},
        SelectionCase{"SecondNodeIsNoDevicePath", std::string("/dev/video3"), "", 0, true},
        SelectionCase{"OtherText", std::string("/dev/v4l/by-id/usb-left"), "", 0, true}),
    [](const auto& info) { return info.param.name; });

// An alias that matches nothing throws instead of falling back the way an unmatched position or
// path does.
TEST(SelectCamera, ALinkNameNoCameraHasIsAnError) {
  const std::vector<USBCamera> cameras = {USBCamera("Left", {"/dev/video0"}, 0)};
  EXPECT_THROW(_select_camera(cameras, -1, "camera_back"), RuntimeError);
}

// The warning quotes the selector as given and names the first camera by name and first path.
TEST(SelectCamera, TheFallbackNamesTheSelectorAndTheCameraUsed) {
  const std::vector<USBCamera> cameras = {USBCamera("Left", {"/dev/video0"}, 0)};
  LogCapture log;
  _select_camera(cameras, std::string("/dev/video7"), "");
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"No USB camera matches device_id "
                                                      "'/dev/video7'; using the first camera: "
                                                      "Left at /dev/video0"}));
}

// --- The driver ---

const std::string MODES =
    "[0]: 'MJPG'\nSize: Discrete 1920x1080\n(30.000 fps)\nSize: Discrete 1280x720\n(60.000 fps)\n"
    "[1]: 'YUYV'\nSize: Discrete 640x480\n(30.000 fps)\n";

// Each test gets a FakeV4l2 tool, a private bus built on the tool's root, and a ROBOT_NAME that
// prefixes every bus key. TearDown shuts down any camera made through make_camera.
class RGBCameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bus is emplaced here because it needs the tool's root. _tool is declared before _bus, so
    // the tool outlives the bus.
    _bus.emplace(_tool.root());
    // The process id keeps the robot name, and with it the bus keys, apart from other test
    // processes.
    _robot = "rgb-test-" + std::to_string(::getpid());
    _env.set("ROBOT_NAME", _robot);
  }
  void TearDown() override {
    // Shutting down here stops the camera's threads before the fixture's tool and bus are
    // destroyed.
    if (_camera) _camera->shutdown();
  }

  std::string node(int number) const {
    return (_tool.dev() / ("video" + std::to_string(number))).string();
  }
  // One listed camera whose node is a video file of `frames` frames.
  std::string add_camera(int number, int frames, const std::string& formats = MODES) {
    // The listing names a single "USB Camera (usb-1)" whose only node is the new file. An empty
    // formats string leaves that node without a mode list.
    testing::write_video(node(number), frames);
    _tool.set_listing("USB Camera (usb-1):\n\t" + node(number) + "\n");
    if (!formats.empty()) _tool.set_formats("video" + std::to_string(number), formats);
    return node(number);
  }

  std::shared_ptr<RGBCamera> make_camera(const std::function<void(RGBCameraConfig&)>& set = {},
                                         ImageCallback callback = {}) {
    // The topic is set to "camera/front" before the caller's setter runs, so a test can still
    // change it. The camera is kept in _camera so that TearDown shuts it down.
    _camera = std::make_shared<RGBCamera>(rgb_config([&](auto& c) {
                                            c.topic = "camera/front";
                                            if (set) set(c);
                                          }),
                                          std::move(callback));
    return _camera;
  }

  // The reply of the camera info service, or null when no service answers within `timeout`.
  ordered_json camera_info(std::chrono::milliseconds timeout = 5000ms) {
    quilnet::QueryClient client(_bus->config());
    // Anything other than exactly one reply, including none before the timeout, gives null.
    const auto replies = client.get(_robot + "/camera/front/info", timeout);
    if (replies.size() != 1) return nullptr;
    return quilnet::serialization::deserialize_json(replies.front().payload);
  }

  FakeV4l2 _tool;
  testing::ScopedEnv _env;
  std::optional<testing::PrivateBus> _bus;
  std::string _robot;
  std::shared_ptr<RGBCamera> _camera;
};

// 1280x720 is offered only at 60 fps while the config asks for 30, so the 30 fps mode 1920x1080 is
// chosen. The video file itself yields 640x480 frames, which is why the configured and actual
// sizes differ.
TEST_F(RGBCameraTest, OpensTheListedCameraInItsBestModeAndPublishesItsFrames) {
  const auto path = add_camera(91, 300);
  auto camera = make_camera([](auto& c) {
    c.width = 1280;
    c.height = 720;
  });
  LogCapture log;
  ASSERT_TRUE(camera->initialize());
  for (const auto* line : {"Found 1 camera(s):", "Using camera: USB Camera (usb-1)",
                           "Adjusting resolution from 1280x720@30.0fps to 1920x1080@30.0fps",
                           "Camera ready: 640x480 @ 30.0 fps"}) {
    EXPECT_TRUE(log.contains(line)) << line << ::testing::PrintToString(log.messages());
  }
  EXPECT_TRUE(log.contains("  [0] USB Camera (usb-1) at " + path));
  EXPECT_TRUE(log.contains("Opened camera using path: " + path));
  EXPECT_EQ(camera->camera_config()->width, 1920);

  quilnet::Subscriber frames(_robot + "/camera/front", _bus->config());
  // Waiting until the subscriber is ready before start() keeps the first published frames from
  // being missed.
  ASSERT_TRUE(frames.wait_ready(5000ms));
  camera->start();
  const auto sample = frames.receive(10000ms);
  ASSERT_TRUE(sample);
  const auto image = quilnet::serialization::deserialize_image(sample->payload);
  EXPECT_EQ(image.data.cols, 640);
  EXPECT_EQ(image.data.rows, 480);

  // index comes from the node number 91. supported_formats mirrors MODES, with each mode as
  // [width, height, fps].
  const auto info = camera_info();
  ASSERT_TRUE(info.is_object()) << info;
  ordered_json device = {{"name", "USB Camera (usb-1)"}, {"path", path}, {"index", 91}};
  device["supported_formats"] = ordered_json::parse(
      R"({"MJPG": [[1920, 1080, 30.0], [1280, 720, 60.0]], "YUYV": [[640, 480, 30.0]]})");
  ordered_json expected = {{"type", "RGB_CAMERA"}, {"device_id", 0}, {"device", device}};
  expected["configured"] = {{"width", 1920}, {"height", 1080}, {"fps", 30.0}};
  expected["actual"] = {{"width", 640}, {"height", 480}, {"fps", 30.0}};
  expected["stream"] = {{"enabled", true}, {"topic", "camera/front"}, {"jpeg_quality", 90}};
  // Compares each expected key, then checks the complete key order. name, status, publish_mode and
  // statistics are checked only for their place.
  for (const auto& [key, value] : expected.items()) EXPECT_EQ(info.at(key), value) << key;
  std::vector<std::string> keys;
  for (const auto& [key, value] : info.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"type", "device_id", "device", "configured", "actual",
                                      "stream", "name", "status", "publish_mode", "statistics"}));
  EXPECT_EQ(info.at("status"), "running");

  camera->stop();
  EXPECT_TRUE(log.contains("RGB camera publishing loop ended for camera_front"));
  // The short timeout bounds how long the test waits for a reply that must not come.
  EXPECT_TRUE(camera_info(500ms).is_null());  // the service went with stop
}

// Without a mode list no mode adjustment is logged. device_id -1 selects by the alias "video92",
// which matches the node name, and the device record then has no supported_formats.
TEST_F(RGBCameraTest, ACameraWithoutFormatsIsAskedForTheConfiguredMode) {
  const auto path = add_camera(92, 30, /*formats=*/"");
  auto camera = make_camera([](auto& c) {
    c.device_id = -1;
    c.name = "video92";
    c.topic = "camera/front";
  });
  LogCapture log;
  ASSERT_TRUE(camera->initialize());
  EXPECT_FALSE(log.contains("Adjusting resolution from 640x480@30.0fps to 1920x1080@30.0fps"));
  const auto info = camera_info();
  EXPECT_EQ(info.at("device_id"), -1);
  EXPECT_EQ(info.at("device"),
            (ordered_json{{"name", "USB Camera (usb-1)"}, {"path", path}, {"index", 92}}));
}

struct OpenFailureCase {
  std::string name;
  // Whether this test's FakeV4l2 reports the tool as installed.
  bool installed;
  // Text set as the tool's device listing.
  std::string listing;
  std::string error;  // "@" stands for the fake device folder
};

class RGBCameraOpenFailure : public RGBCameraTest,
                             public ::testing::WithParamInterface<OpenFailureCase> {};

// replace puts the fake device folder in place of each '@', both in the listing and in the
// expected message. A failed initialize() leaves the status at INITIALIZING.
TEST_P(RGBCameraOpenFailure, EndsTheInitializationWithTheReason) {
  FakeV4l2 tool(GetParam().installed);
  auto replace = [&](std::string text) {
    for (auto at = text.find('@'); at != std::string::npos; at = text.find('@'))
      text.replace(at, 1, tool.dev().string());
    return text;
  };
  tool.set_listing(replace(GetParam().listing));
  auto camera = make_camera();
  try {
    camera->initialize();
    FAIL() << "initialize succeeded";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.what(), replace(GetParam().error));
  }
  EXPECT_EQ(camera->status(), SensorStatus::INITIALIZING);
}

// NoTool has no tool at all, and NoCamera lists only a capture card, so both report no USB camera.
// In NothingOpens neither listed node exists as a file, and the error lists both paths in listing
// order.
INSTANTIATE_TEST_SUITE_P(
    Cases, RGBCameraOpenFailure,
    ::testing::Values(
        OpenFailureCase{"NoTool", false, "", "No USB cameras found"},
        OpenFailureCase{"NoCamera", true, "Capture card:\n\t/dev/video0\n", "No USB cameras found"},
        OpenFailureCase{"NothingOpens", true, "UVC Camera:\n\t@/video97\n\t@/video98\n",
                        "Failed to open camera: ['@/video97', '@/video98']"}),
    [](const auto& info) { return info.param.name; });

// The tool is not installed, yet initialize() succeeds because frames come from the callback. The
// info then has no "device" or "actual" keys. The 48x64 frame arrives with 64 columns.
TEST_F(RGBCameraTest, AnImageCallbackReplacesTheDeviceAndTheTool) {
  FakeV4l2 no_tool(/*installed=*/false);
  std::mutex mutex;
  int calls = 0;
  auto camera = make_camera({}, [&]() -> std::optional<cv::Mat> {
    // The callback runs on the camera's thread, so the mutex guards the call count that sets each
    // frame's colour.
    std::lock_guard lock(mutex);
    ++calls;
    return cv::Mat(48, 64, CV_8UC3, testing::frame_colour(calls));
  });
  // Declared after the locals that the callback uses, so the camera shuts down before they are
  // destroyed, even when an ASSERT returns early.
  AtExit shut_down{[&] { camera->shutdown(); }};
  LogCapture log;
  ASSERT_TRUE(camera->initialize());
  EXPECT_EQ(log.messages().front(), "Initializing sensor: camera_front");
  EXPECT_TRUE(log.contains("Using image callback for camera_front"));
  const auto info = camera_info();
  std::vector<std::string> keys;
  for (const auto& [key, value] : info.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "device_id", "configured", "stream", "name",
                                            "status", "publish_mode", "statistics"}));
  quilnet::Subscriber frames(_robot + "/camera/front", _bus->config());
  ASSERT_TRUE(frames.wait_ready(5000ms));
  camera->start();
  const auto sample = frames.receive(10000ms);
  ASSERT_TRUE(sample);
  EXPECT_EQ(quilnet::serialization::deserialize_image(sample->payload).data.cols, 64);
}

// With fps 0 and a callback that never gives a frame, the loop must still wait EMPTY_PASS_PAUSE
// between reads. It must also record no_frame_since in both stats and info, with zero frames
// published.
TEST_F(RGBCameraTest, ReadsThatGiveNoFrameShowAndPauseWithoutAFrameRate) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::chrono::steady_clock::time_point> calls;
  auto camera = make_camera([](auto& c) { c.fps = 0.0; },
                            [&]() -> std::optional<cv::Mat> {
                              std::lock_guard lock(mutex);
                              calls.push_back(std::chrono::steady_clock::now());
                              changed.notify_all();
                              return std::nullopt;
                            });
  AtExit shut_down{[&] { camera->shutdown(); }};
  ASSERT_TRUE(camera->initialize());
  camera->start();
  {
    std::unique_lock lock(mutex);
    // Holding the lock while checking the gaps keeps the callback from adding more calls in the
    // meantime.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return calls.size() >= 5; }));
    for (std::size_t i = 1; i < calls.size(); ++i) {
      EXPECT_GE(calls[i] - calls[i - 1], RGBCamera::EMPTY_PASS_PAUSE);
    }
  }
  EXPECT_GT(camera->stats().at("no_frame_since").get<double>(), 0.0);
  const auto info = camera_info();
  EXPECT_GT(info.at("no_frame_since").get<double>(), 0.0);
  EXPECT_EQ(info.at("statistics").at("frames_published"), 0);
}

TEST_F(RGBCameraTest, AFrameHandedOnIsNeverOverwrittenByTheNextRead) {
  add_camera(93, 60);
  auto camera = make_camera();
  std::mutex mutex;
  std::condition_variable changed;
  // A cv::Mat copy shares its pixel buffer, so the first element changes if the reader writes into
  // a buffer that was already handed on. The clone does not.
  std::vector<std::pair<cv::Mat, cv::Mat>> kept;  // the frame as handed on, and a copy of it
  camera->add_frame_callback(StreamType::RGB, make_frame_callback([&](const cv::Mat& frame) {
                               std::lock_guard lock(mutex);
                               kept.emplace_back(frame, frame.clone());
                               changed.notify_all();
                             }));
  AtExit shut_down{[&] { camera->shutdown(); }};
  ASSERT_TRUE(camera->initialize());
  camera->start();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return kept.size() >= 10; }));
  }
  // Shutting down first keeps further reads from touching the kept buffers while they are
  // compared. A NORM_INF of 0 means every element is equal.
  camera->shutdown();
  for (const auto& [frame, copy] : kept) EXPECT_EQ(cv::norm(frame, copy, cv::NORM_INF), 0.0);
}

// The callback holds the first pass until it is released. shutdown() therefore returns with the
// status UNINITIALIZED while the loop is still running, and the loop ends by itself once released,
// having published only that one frame.
TEST_F(RGBCameraTest, ShutdownAfterAStopThatGaveUpWaitingLeavesTheLoopToEndAlone) {
  add_camera(94, 60);
  auto camera = make_camera();
  std::mutex mutex;
  std::condition_variable changed;
  bool in_callback = false;
  bool release = false;
  camera->add_frame_callback(StreamType::RGB, make_frame_callback([&](const cv::Mat&) {
                               std::unique_lock lock(mutex);
                               in_callback = true;
                               changed.notify_all();
                               changed.wait(lock, [&] { return release; });
                             }));
  auto let_go = [&] {
    {
      std::lock_guard lock(mutex);
      release = true;
    }
    changed.notify_all();
  };
  // Releasing before shutdown keeps an early ASSERT return from leaving the loop blocked in the
  // callback.
  AtExit shut_down{[&] {
    let_go();
    camera->shutdown();
  }};
  ASSERT_TRUE(camera->initialize());
  camera->start();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return in_callback; }));
  }
  // Started only after the callback is reached, so the capture holds just what shutdown and the
  // loop's end log.
  LogCapture log;
  camera->shutdown();  // stop's wait runs out while the pass is held in the callback
  EXPECT_EQ(camera->status(), SensorStatus::UNINITIALIZED);
  let_go();
  EXPECT_TRUE(wait_until(
      [&] { return log.contains("RGB camera publishing loop ended for camera_front"); }, 10s));
  EXPECT_EQ(camera->stats().at("publish_count"), 1);
}

}  // namespace
}  // namespace korvane
