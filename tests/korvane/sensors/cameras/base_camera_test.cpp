// The camera framework driven through the test camera over a private bus: publishers per mode and
// stream, the stream info and camera info services, frame publication and callbacks, lifecycle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <opencv2/core.hpp>

#include "korvane/sensors/cameras.hpp"
#include "korvane/utils/errors.hpp"
#include "korvane/utils/network.hpp"
#include "quilnet/query.hpp"
#include "quilnet/serialization.hpp"
#include "quilnet/subscriber.hpp"
#include "tests/korvane/utils/scoped_env.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_camera.hpp"
#include "tests/support/wait.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
namespace serialization = quilnet::serialization;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TestCamera;
using testing::wait_until;
using Json = nlohmann::ordered_json;

// A port the kernel just had free, from its ephemeral range: tests running in parallel that each
// searched upwards from one fixed port would all find the same one.
int free_port() {
  // The zeroed address means INADDR_ANY with port 0, so bind lets the kernel choose the port and
  // getsockname reads the port back.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t length = sizeof address;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  // The socket is closed before either outcome, so the returned port is free but not reserved.
  if (!bound) throw std::runtime_error("no free port");
  return ntohs(address.sin_port);
}

// A port held by a listener that is not ours.
class ForeignListener {
 public:
  // Binds to port 0 on all addresses and listens. The port stays held for the object's lifetime,
  // so a publisher told to use it cannot bind there.
  ForeignListener() : _fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    if (::bind(_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(_fd, 1) != 0 ||
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    // The kernel-chosen port, read back after bind.
    _port = ntohs(address.sin_port);
  }
  ~ForeignListener() { ::close(_fd); }
  int port() const { return _port; }

 private:
  int _fd;
  int _port = 0;
};

// What happened, in order, across the fake WebRTC publishers and the callbacks of one test.
struct EventLog {
  // Guards events, which fake publishers and frame callbacks may add to from camera threads while
  // the test thread takes them.
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    // Empties the log, so each take returns only what happened since the previous one.
    return std::exchange(events, {});
  }
  // Drains the whole log and drops events without the prefix. For example, {"webrtc", "stop 5"}
  // with prefix "stop" returns {"stop 5"} and leaves the log empty.
  std::vector<std::string> take_starting(const std::string& prefix) {
    std::vector<std::string> matching;
    for (auto& event : take()) {
      if (event.starts_with(prefix)) matching.push_back(std::move(event));
    }
    return matching;
  }
};

// Stands in for a WebRTC publisher. It records each stop with its port and each frame as "webrtc",
// and keeps only the last frame's data pointer, so tests can see that the very buffer reached it.
class FakeVideoPublisher : public StreamVideoPublisher {
 public:
  FakeVideoPublisher(int port, std::shared_ptr<EventLog> log, bool fail_stop)
      : _port(port), _log(std::move(log)), _fail_stop(fail_stop) {}
  void start() override { _running = true; }
  void stop() override {
    _log->add("stop " + std::to_string(_port));
    _running = false;
    // _running is cleared before the throw, so a publisher whose stop fails still reads as
    // stopped.
    if (_fail_stop) throw RuntimeError("stuck loop");
  }
  void send_frame(const cv::Mat& frame) override {
    _log->add("webrtc");
    // The pointer is only compared by tests, never read through.
    _last_data = frame.data;
  }
  bool is_running() const override { return _running; }
  const uchar* last_data() const { return _last_data; }

 private:
  int _port;
  std::shared_ptr<EventLog> _log;
  bool _fail_stop;
  std::atomic<bool> _running{false};
  const uchar* _last_data = nullptr;
};

// With the defaults, the stream is enabled, has no topic of its own and no WebRTC port, and uses
// quality 90. An empty topic publishes under "<camera topic>/<stream>", such as test_cam/depth.
StreamConfig stream(StreamType type, bool enable = true, std::string topic = "",
                    std::optional<int> rtc_port = std::nullopt, int jpeg_quality = 90) {
  StreamConfig config(type);
  config.enable = enable;
  config.topic = std::move(topic);
  config.rtc_port = rtc_port;
  config.jpeg_quality = jpeg_quality;
  return config;
}

// A camera record whose depth frames carry a range of their own.
struct RangedCameraConfig : CameraConfig {
  using CameraConfig::CameraConfig;
  // Overrides the default depth range of 0.1–10, which plain cameras carry in their DEPTH
  // messages.
  std::optional<DepthRange> depth_range() const override { return DepthRange{0.3, 20.0}; }
};

class BaseCameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bus is made here rather than as a member, so TearDown can end it after the cameras.
    _bus.emplace(_folder.path());
    // The pid in the namespace keeps bus keys of test processes running in parallel apart. For
    // example, pid 4321 gives keys under "camera-test-4321/".
    _namespace = "camera-test-" + std::to_string(::getpid());
    _env.set("ROBOT_NAME", _namespace);
  }
  void TearDown() override {
    // Cameras shut down first, so none still holds publishers or services on the bus when it is
    // reset.
    for (auto& camera : _cameras) camera->shutdown();
    _cameras.clear();
    _bus.reset();
  }

  // Builds a 64x48 camera named "Test Cam", whose topic the tests expect to be test_cam. Streams
  // are keyed by type, so a later stream of the same type replaces an earlier one. set runs last
  // and can override any field before validation. type_identity_t keeps the lambda out of template
  // deduction, so Config comes from the explicit argument or its default.
  template <class Config = CameraConfig>
  std::shared_ptr<TestCamera> make_camera(
      PublishMode mode, const std::vector<StreamConfig>& streams,
      const std::type_identity_t<std::function<void(Config&)>>& set = {}) {
    Config config("Test Cam", SensorType::CAMERA_RGB);
    config.width = 64;
    config.height = 48;
    config.publish_mode = mode;
    for (const auto& stream : streams) config.streams.insert_or_assign(stream.stream_type, stream);
    if (set) set(config);
    auto camera = std::make_shared<TestCamera>(make_validated(config));
    _cameras.push_back(camera);
    return camera;
  }

  // Fake WebRTC publishers that log into _events; the one on `failing_port` throws in stop.
  void use_fake_publishers(TestCamera& camera, int failing_port = -1) {
    // Called once per WebRTC publisher the camera creates. Each fake is kept in creation order, so
    // _fakes.at(0) is the first stream's publisher.
    camera.set_publisher_factory([this, failing_port](const RTCConfig& config) {
      auto publisher = std::make_shared<FakeVideoPublisher>(config.signaling_port, _events,
                                                            config.signaling_port == failing_port);
      _fakes.push_back(publisher);
      return publisher;
    });
  }

  // For example, "cams/front" in pid 4321 becomes "camera-test-4321/cams/front".
  std::string key(const std::string& topic) const { return _namespace + "/" + topic; }

  std::vector<Json> query(const std::string& topic) {
    quilnet::QueryClient client(_bus->config());
    std::vector<Json> replies;
    // Every reply that arrives within 5s is decoded. A key served by two queryables gives two
    // replies.
    for (const auto& reply : client.get(key(topic), 5s)) {
      replies.push_back(serialization::deserialize_json(reply.payload));
    }
    return replies;
  }

  std::unique_ptr<quilnet::Subscriber> subscribe(const std::string& topic) {
    auto subscriber = std::make_unique<quilnet::Subscriber>(key(topic), _bus->config());
    // Waits until the subscription is set up, so a frame published right after is not missed.
    EXPECT_TRUE(subscriber->wait_ready(5s));
    return subscriber;
  }

  // Declared first, so it is destroyed last, after the bus that lives in it.
  testing::TempDir _folder{"korvane-camera"};
  std::optional<testing::PrivateBus> _bus;
  std::string _namespace;
  testing::ScopedEnv _env;
  std::vector<std::shared_ptr<TestCamera>> _cameras;
  std::shared_ptr<EventLog> _events = std::make_shared<EventLog>();
  std::vector<std::shared_ptr<FakeVideoPublisher>> _fakes;
};

using Topics = std::vector<std::pair<StreamType, std::string>>;

// Whether a mode is expected to create bus publishers (bus) and WebRTC publishers with their info
// services (rtc).
struct ModeCase {
  PublishMode mode;
  bool bus;
  bool rtc;
};

class PublishModeTest : public BaseCameraTest, public ::testing::WithParamInterface<ModeCase> {};

// Three streams: RGB with its own topic and a port, DEPTH without either, LEFT_RGB disabled with a
// port, RIGHT_RGB with port 0.
TEST_P(PublishModeTest, MakesThePublishersAndServicesOfItsMode) {
  const int port = free_port();
  auto camera =
      make_camera(GetParam().mode,
                  {stream(StreamType::RGB, true, "cams/front", port), stream(StreamType::DEPTH),
                   stream(StreamType::LEFT_RGB, false, "", free_port() + 1),
                   stream(StreamType::RIGHT_RGB, true, "", 0)});
  testing::LogCapture logs;
  ASSERT_TRUE(camera->initialize());
  EXPECT_EQ(camera->status(), SensorStatus::READY);

  const Topics bus_topics = {{StreamType::RGB, key("cams/front")},
                             {StreamType::DEPTH, key("test_cam/depth")},
                             {StreamType::RIGHT_RGB, key("test_cam/right_rgb")}};
  EXPECT_EQ(camera->bus_topics(), GetParam().bus ? bus_topics : Topics{});
  if (GetParam().rtc) {
    EXPECT_THAT(camera->rtc_streams(), ElementsAre(StreamType::RGB));
    EXPECT_EQ(camera->stream_info_services(), (Topics{{StreamType::RGB, key("cams/front/info")}}));
    EXPECT_TRUE(logs.contains("Created WebRTC publisher for RGB on port " + std::to_string(port)));
  } else {
    EXPECT_THAT(camera->rtc_streams(), IsEmpty());
    EXPECT_THAT(camera->stream_info_services(), IsEmpty());
  }
  if (GetParam().bus) {
    EXPECT_TRUE(logs.contains("Created Zenoh publisher for DEPTH on topic: test_cam/depth"));
  }
  // The camera info service exists in every mode, NONE included.
  EXPECT_TRUE(camera->has_camera_info_service());
}

INSTANTIATE_TEST_SUITE_P(Modes, PublishModeTest,
                         ::testing::Values(ModeCase{PublishMode::ZENOH, true, false},
                                           ModeCase{PublishMode::RTC, false, true},
                                           ModeCase{PublishMode::BOTH, true, true},
                                           ModeCase{PublishMode::NONE, false, false}),
                         [](const auto& info) { return std::string(enum_name(info.param.mode)); });

TEST_F(BaseCameraTest, StreamsWithoutATopicUnderAnEmptySensorTopicPublishUnderCamera) {
  auto camera = make_camera(PublishMode::ZENOH, {stream(StreamType::LEFT_RGB)},
                            [](CameraConfig& config) { config.name = ""; });
  ASSERT_TRUE(camera->initialize());
  EXPECT_EQ(camera->bus_topics(), (Topics{{StreamType::LEFT_RGB, key("camera/left_rgb")}}));
}

TEST_F(BaseCameraTest, StreamPublishersCarryTheCameraQoS) {
  auto camera =
      make_camera(PublishMode::ZENOH, {stream(StreamType::RGB)}, [](CameraConfig& config) {
        config.qos_reliable = true;
        config.qos_congestion = "block";
        config.qos_priority = "real_time";
      });
  ASSERT_TRUE(camera->initialize());
  auto subscriber = subscribe("test_cam/rgb");
  // Published directly without start, so the sample's header reflects only the configured QoS.
  camera->publish(StreamType::RGB, camera->draw_frame(StreamType::RGB, 0));
  const auto sample = subscriber->receive(5s);
  ASSERT_TRUE(sample.has_value());
  EXPECT_TRUE(sample->header.has(quilnet::flags::reliable));
  EXPECT_TRUE(sample->header.has(quilnet::flags::block));
  EXPECT_EQ(sample->header.priority, quilnet::Priority::real_time);
}

TEST_F(BaseCameraTest, ADisabledCameraSetsNothingUpAndCannotStart) {
  auto camera = make_camera(PublishMode::BOTH, {stream(StreamType::RGB, true, "", free_port())},
                            [](CameraConfig& config) { config.enable = false; });
  // initialize reports success for a disabled camera but creates nothing and leaves the status
  // STOPPED.
  EXPECT_TRUE(camera->initialize());
  EXPECT_EQ(camera->status(), SensorStatus::STOPPED);
  EXPECT_THAT(camera->bus_topics(), IsEmpty());
  EXPECT_THAT(camera->rtc_streams(), IsEmpty());
  EXPECT_FALSE(camera->has_camera_info_service());
  EXPECT_THROW(camera->start(), RuntimeError);
}

TEST_F(BaseCameraTest, StreamInfoReplyTellsWhereToConnect) {
  const int port = free_port();
  auto camera =
      make_camera(PublishMode::RTC, {stream(StreamType::DEPTH, true, "head/depth", port)});
  ASSERT_TRUE(camera->initialize());
  const auto replies = query("head/depth/info");
  ASSERT_EQ(replies.size(), 1u);
  // The reply gives the stream's topic as configured, without the namespace, and the signaling URL
  // is built from the local IP and the stream's port.
  const Json expected = {
      {"signaling_url", "ws://" + TestCamera::local_ip() + ":" + std::to_string(port)},
      {"ice_servers", Json::array()},
      {"stream_type", "DEPTH"},
      {"topic", "head/depth"}};
  EXPECT_EQ(replies[0], expected);
}

TEST_F(BaseCameraTest, AStreamWithoutATopicAnswersOnInfo) {
  auto camera = make_camera(PublishMode::RTC, {stream(StreamType::RGB, true, "", free_port())});
  ASSERT_TRUE(camera->initialize());
  // An empty topic plus "/info" makes the service key "/info", so the full key is
  // "<namespace>//info".
  const auto replies = query("/info");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["topic"], "");
}

// The RGB stream on the sensor topic shares "<topic>/info" with the camera info service.
TEST_F(BaseCameraTest, StreamInfoAndCameraInfoBothAnswerOnOneKey) {
  auto camera =
      make_camera(PublishMode::BOTH, {stream(StreamType::RGB, true, "test_cam", free_port())});
  ASSERT_TRUE(camera->initialize());
  const auto replies = query("test_cam/info");
  ASSERT_EQ(replies.size(), 2u);
  // The order of the replies is not fixed, so each one is picked by a field only it has.
  const auto stream_info = replies[0].contains("signaling_url") ? replies[0] : replies[1];
  const auto camera_info = replies[0].contains("type") ? replies[0] : replies[1];
  EXPECT_EQ(stream_info["stream_type"], "RGB");
  EXPECT_EQ(camera_info["type"], "GENERIC_CAMERA");
}

TEST_F(BaseCameraTest, CameraInfoReplyDescribesTheCamera) {
  const int rgb_port = free_port();
  auto camera = make_camera(PublishMode::BOTH, {stream(StreamType::RGB, true, "", rgb_port),
                                                stream(StreamType::DEPTH, true, "d", 0),
                                                stream(StreamType::LEFT_RGB, false, "", 1)});
  use_fake_publishers(*camera);
  ASSERT_TRUE(camera->initialize());
  const auto replies = query("test_cam/info");
  ASSERT_EQ(replies.size(), 1u);
  const std::string url = "ws://" + TestCamera::local_ip() + ":" + std::to_string(rgb_port);
  const Json expected = {
      {"type", "GENERIC_CAMERA"},
      {"name", "Test Cam"},
      {"status", "stopped"},
      {"publish_mode", "BOTH"},
      {"rtc",
       {{"streams", {{"rgb", {{"signaling_url", url}, {"port", rgb_port}, {"topic", ""}}}}},
        {"ice_servers", Json::array()}}},
      {"statistics", {{"frames_published", 0}, {"last_publish_time", 0.0}}}};
  EXPECT_EQ(replies[0], expected);
  // JSON equality lets 0 match 0.0. Comparing the serialized bytes as well checks that
  // last_publish_time stays a real.
  EXPECT_EQ(serialization::serialize_json(replies[0]), serialization::serialize_json(expected))
      << "reals stay reals";
  EXPECT_EQ(camera->main_stream(), StreamType::RGB);
}

TEST_F(BaseCameraTest, CameraInfoHasNoWebRTCEntryOutsideRTCModes) {
  for (const auto mode : {PublishMode::ZENOH, PublishMode::NONE}) {
    auto camera = make_camera(mode, {stream(StreamType::RGB, true, "", 8765)},
                              [](CameraConfig& config) { config.topic = "no_rtc"; });
    ASSERT_TRUE(camera->initialize());
    const auto replies = query("no_rtc/info");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0].contains("rtc"));
    EXPECT_EQ(replies[0]["publish_mode"], enum_name(mode));
    camera->shutdown();
  }
}

TEST_F(BaseCameraTest, RunningCameraCountsAndADeadLoopIsNotRunning) {
  auto camera = make_camera(PublishMode::NONE, {stream(StreamType::RGB)},
                            [](CameraConfig& config) { config.fps = 200.0; });
  std::atomic<int> frames{0};
  std::atomic<bool> fail{false};
  camera->add_frame_callback(StreamType::RGB, make_frame_callback([&](const cv::Mat&) {
                               ++frames;
                               if (fail) throw RuntimeError("callback failed");
                             }));
  ASSERT_TRUE(camera->initialize());
  camera->start();
  ASSERT_TRUE(wait_until([&] { return frames > 3; }, 10s, 2ms));
  auto info = query("test_cam/info").at(0);
  EXPECT_EQ(info["status"], "running");
  EXPECT_GT(info["statistics"]["frames_published"].get<int>(), 0);

  // Once the callback throws, the camera loop ends with status ERROR, and the info service then
  // reports "stopped".
  fail = true;
  ASSERT_TRUE(wait_until([&] { return camera->status() == SensorStatus::ERROR; }, 10s, 2ms));
  info = query("test_cam/info").at(0);
  EXPECT_EQ(info["status"], "stopped");
}

// A port that another listener holds, then the same port given to two streams.
TEST_F(BaseCameraTest, AStreamWhosePublisherDidNotComeUpIsNotOffered) {
  ForeignListener foreign;
  const int shared_port = free_port();
  // RGB cannot bind the held port. LEFT_RGB and RIGHT_RGB share shared_port, and the expected
  // result has LEFT_RGB holding it and RIGHT_RGB failing.
  auto camera =
      make_camera(PublishMode::RTC, {stream(StreamType::RGB, true, "taken", foreign.port()),
                                     stream(StreamType::LEFT_RGB, true, "left", shared_port),
                                     stream(StreamType::RIGHT_RGB, true, "right", shared_port)});
  testing::LogCapture logs;
  ASSERT_TRUE(camera->initialize());
  EXPECT_THAT(camera->rtc_streams(), ElementsAre(StreamType::LEFT_RGB));
  EXPECT_EQ(camera->stream_info_services(), (Topics{{StreamType::LEFT_RGB, key("left/info")}}));
  for (const auto& [name, port] : {std::pair{"RGB", foreign.port()}, {"RIGHT_RGB", shared_port}}) {
    EXPECT_TRUE(logs.contains("WebRTC publisher for " + std::string(name) +
                              " did not come up on port " + std::to_string(port) +
                              "; the stream is not offered"));
  }
  // A stream that is not offered gets no info service either.
  EXPECT_THAT(query("taken/info"), IsEmpty());
  EXPECT_THAT(query("right/info"), IsEmpty());
  const auto info = query("test_cam/info").at(0);
  EXPECT_EQ(info["rtc"]["streams"].size(), 1u);
  EXPECT_TRUE(info["rtc"]["streams"].contains("left_rgb"));
}

TEST_F(BaseCameraTest, AFrameGoesToTheBusThenWebRTCThenTheCallbacksAsOneBuffer) {
  // With fake publishers, port 9 is only passed to the factory and never bound.
  auto camera = make_camera(PublishMode::BOTH, {stream(StreamType::RGB, true, "", 9)},
                            [](CameraConfig& config) { config.topic = "order"; });
  use_fake_publishers(*camera);
  // The timestamp is set before the frame is published and comes back in the image message.
  camera->set_timestamp(1234);
  ASSERT_TRUE(camera->initialize());
  auto subscriber = subscribe("order/rgb");
  const uchar* seen = nullptr;
  camera->add_frame_callback(StreamType::RGB, make_frame_callback([&](const cv::Mat& frame) {
                               _events->add("callback");
                               seen = frame.data;
                             }));
  const cv::Mat frame = camera->draw_frame(StreamType::RGB, 7);
  camera->publish(StreamType::RGB, frame);

  // The bus send leaves no event here; only WebRTC before the callback is checked in _events, and
  // the subscriber below confirms the bus sample.
  EXPECT_THAT(_events->take(), ElementsAre("webrtc", "callback"));
  // The callback and the publisher both got the frame's own buffer, not a copy.
  EXPECT_EQ(seen, frame.data);
  EXPECT_EQ(_fakes.at(0)->last_data(), frame.data);
  const auto sample = subscriber->receive(5s);
  ASSERT_TRUE(sample.has_value());
  const auto image = serialization::deserialize_image(sample->payload);
  EXPECT_EQ(image.timestamp, 1234);
  EXPECT_EQ(image.data.cols, 64);
  EXPECT_EQ(image.data.rows, 48);
}

TEST_F(BaseCameraTest, AnEmptyEncodingPublishesNothingButStillReachesTheCallbacks) {
  auto camera = make_camera(PublishMode::ZENOH, {stream(StreamType::RGB)});
  ASSERT_TRUE(camera->initialize());
  auto subscriber = subscribe("test_cam/rgb");
  int calls = 0;
  camera->add_frame_callback(StreamType::RGB,
                             make_frame_callback([&](const cv::Mat&) { ++calls; }));
  // The empty frame is not published on the bus but still reaches the callbacks. received() == 1
  // shows that only the second frame arrived.
  camera->publish(StreamType::RGB, cv::Mat());
  camera->publish(StreamType::RGB, camera->draw_frame(StreamType::RGB, 0));
  EXPECT_EQ(calls, 2);
  ASSERT_TRUE(subscriber->receive(5s).has_value());
  EXPECT_EQ(subscriber->received(), 1u);
}

TEST_F(BaseCameraTest, DepthFramesCarryTheRecordsRangeOrTheDefault) {
  auto plain = make_camera(PublishMode::NONE, {});
  auto ranged = make_camera<RangedCameraConfig>(PublishMode::NONE, {});
  // One depth image is serialized by both cameras, so only the range differs between them.
  const cv::Mat depth = plain->draw_frame(StreamType::DEPTH, 0);
  for (const auto& [camera, min_depth, max_depth] :
       {std::tuple{plain, 0.1, 10.0}, std::tuple{ranged, 0.3, 20.0}}) {
    camera->set_timestamp(99);
    const auto message =
        serialization::deserialize_depth(camera->serialize(StreamType::DEPTH, depth));
    EXPECT_EQ(message.min_depth, min_depth);
    EXPECT_EQ(message.max_depth, max_depth);
    EXPECT_EQ(message.timestamp, 99);
    // A NORM_INF of zero means every element survived the round trip unchanged.
    EXPECT_EQ(cv::norm(message.data, depth, cv::NORM_INF), 0.0);
  }
}

TEST_F(BaseCameraTest, ColourQualityComesFromTheStreamAndOtherKindsAreBareArrays) {
  auto camera =
      make_camera(PublishMode::NONE, {stream(StreamType::RGB, true, "", std::nullopt, 10)});
  const cv::Mat frame = camera->draw_frame(StreamType::RGB, 3);
  // A stream without settings is encoded at 90: larger than the configured 10.
  EXPECT_LT(camera->serialize(StreamType::RGB, frame).size(),
            camera->serialize(StreamType::LEFT_RGB, frame).size());
  // INFRARED is not a colour kind, so it goes out as a bare array and comes back exactly.
  const cv::Mat infrared = camera->draw_frame(StreamType::INFRARED, 3);
  const auto array =
      serialization::deserialize_array(camera->serialize(StreamType::INFRARED, infrared));
  EXPECT_EQ(cv::norm(array, infrared, cv::NORM_INF), 0.0);
}

// Each case registers and removes callbacks, publishes one RGB and one DEPTH frame, and expects
// the calls that the RGB callbacks saw.
struct CallbackCase {
  const char* name;
  // a and b are fresh RGB callbacks that append "a" and "b" to the test's calls.
  std::function<void(TestCamera&, const FrameCallback& a, const FrameCallback& b)> arrange;
  std::vector<std::string> calls;
};

class FrameCallbackTest : public BaseCameraTest,
                          public ::testing::WithParamInterface<CallbackCase> {};

TEST_P(FrameCallbackTest, CallsWhatIsRegisteredInOrder) {
  auto camera = make_camera(PublishMode::NONE, {stream(StreamType::RGB)});
  std::vector<std::string> calls;
  auto a = make_frame_callback([&](const cv::Mat&) { calls.push_back("a"); });
  auto b = make_frame_callback([&](const cv::Mat&) { calls.push_back("b"); });
  // Registered in every case, but only RGB is published, so "depth" never appears in calls.
  // Callbacks run only for their own stream.
  camera->add_frame_callback(
      StreamType::DEPTH, make_frame_callback([&](const cv::Mat&) { calls.push_back("depth"); }));
  GetParam().arrange(*camera, a, b);
  camera->publish(StreamType::RGB, camera->draw_frame(StreamType::RGB, 0));
  EXPECT_EQ(calls, GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameCallbackTest,
    ::testing::Values(CallbackCase{"InRegistrationOrder",
                                   [](TestCamera& c, auto a, auto b) {
                                     // Calls follow the order of registration, so b runs before a.
                                     c.add_frame_callback(StreamType::RGB, b);
                                     c.add_frame_callback(StreamType::RGB, a);
                                   },
                                   {"b", "a"}},
                      CallbackCase{"AddedTwiceCalledTwice",
                                   [](TestCamera& c, auto a, auto) {
                                     // A second registration of the same callback is kept, and it
                                     // runs twice.
                                     c.add_frame_callback(StreamType::RGB, a);
                                     c.add_frame_callback(StreamType::RGB, a);
                                   },
                                   {"a", "a"}},
                      CallbackCase{"OneRemovalLeavesOne",
                                   [](TestCamera& c, auto a, auto b) {
                                     c.add_frame_callback(StreamType::RGB, a);
                                     c.add_frame_callback(StreamType::RGB, b);
                                     c.add_frame_callback(StreamType::RGB, a);
                                     // Removing a from {a, b, a} takes off the first a and leaves
                                     // {b, a}.
                                     c.remove_frame_callback(StreamType::RGB, a);
                                   },
                                   {"b", "a"}},
                      CallbackCase{"RemovingUnknownFromAListFails",
                                   [](TestCamera& c, auto a, auto b) {
                                     c.add_frame_callback(StreamType::RGB, a);
                                     // b was never registered. Because RGB already has a list,
                                     // removing it throws.
                                     EXPECT_THROW(c.remove_frame_callback(StreamType::RGB, b),
                                                  ValueError);
                                   },
                                   {"a"}},
                      CallbackCase{"RemovingFromAStreamWithoutAListDoesNothing",
                                   [](TestCamera& c, auto a, auto) {
                                     // RGB has no list yet, so this removal does nothing and does
                                     // not throw.
                                     c.remove_frame_callback(StreamType::RGB, a);
                                     c.add_frame_callback(StreamType::RGB, a);
                                   },
                                   {"a"}},
                      CallbackCase{"AnEmptiedListStaysQuiet",
                                   [](TestCamera& c, auto a, auto) {
                                     c.add_frame_callback(StreamType::RGB, a);
                                     c.remove_frame_callback(StreamType::RGB, a);
                                     // The emptied list still exists, so a second removal throws
                                     // rather than doing nothing.
                                     EXPECT_THROW(c.remove_frame_callback(StreamType::RGB, a),
                                                  ValueError);
                                   },
                                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BaseCameraTest, RegisteringFromInsideACallbackFailsInsteadOfDeadlocking) {
  auto camera = make_camera(PublishMode::NONE, {stream(StreamType::RGB)});
  auto other = make_frame_callback([](const cv::Mat&) {});
  std::vector<std::string> errors;
  // Tries both registration calls from inside a running callback. Each throws RuntimeError instead
  // of waiting on the lock that publish holds, and each error is caught so both calls get tried.
  auto reentrant = make_frame_callback([&](const cv::Mat&) {
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { camera->add_frame_callback(StreamType::DEPTH, other); },
             [&] { camera->remove_frame_callback(StreamType::RGB, other); }}) {
      try {
        call();
      } catch (const RuntimeError& error) {
        errors.push_back(error.what());
      }
    }
  });
  camera->add_frame_callback(StreamType::RGB, reentrant);
  camera->publish(StreamType::RGB, camera->draw_frame(StreamType::RGB, 0));
  EXPECT_THAT(
      errors,
      ElementsAre(
          "add_frame_callback cannot be called from inside a frame callback of the same camera",
          "remove_frame_callback cannot be called from inside a frame callback of the same "
          "camera"));
  // Outside a callback both work again.
  camera->remove_frame_callback(StreamType::RGB, reentrant);
  camera->add_frame_callback(StreamType::RGB, other);
}

TEST_F(BaseCameraTest, AFailingCallbackEndsThePassAndFreesTheLock) {
  auto camera = make_camera(PublishMode::NONE, {stream(StreamType::RGB)});
  int later = 0;
  camera->add_frame_callback(StreamType::RGB,
                             make_frame_callback([](const cv::Mat&) { throw ValueError("bad"); }));
  camera->add_frame_callback(StreamType::RGB,
                             make_frame_callback([&](const cv::Mat&) { ++later; }));
  // The throwing callback ends the pass and its error leaves publish, so the later callback never
  // runs.
  EXPECT_THROW(camera->publish(StreamType::RGB, camera->draw_frame(StreamType::RGB, 0)),
               ValueError);
  EXPECT_EQ(later, 0);
  // Run from another thread, so the in-callback guard plays no part. join returns only if publish
  // released the callbacks' lock when the callback threw.
  std::thread other([&] {
    camera->add_frame_callback(StreamType::RGB, make_frame_callback([](const cv::Mat&) {}));
  });
  other.join();
}

TEST_F(BaseCameraTest, StopGoesOnPastAPublisherWhoseStopThrows) {
  const int first = free_port();
  // With fake publishers, neither port is bound, so first + 1 need not be free.
  const int second = first + 1;
  auto camera = make_camera(PublishMode::RTC, {stream(StreamType::LEFT_RGB, true, "l", first),
                                               stream(StreamType::RIGHT_RGB, true, "r", second)});
  // The first stream's fake throws in stop. The events show the second is still stopped after it.
  use_fake_publishers(*camera, first);
  ASSERT_TRUE(camera->initialize());
  camera->start();
  testing::LogCapture logs;
  camera->stop();
  EXPECT_THAT(_events->take_starting("stop"),
              ElementsAre("stop " + std::to_string(first), "stop " + std::to_string(second)));
  EXPECT_TRUE(logs.contains("Error stopping RTC publisher: stuck loop"));
  EXPECT_THAT(camera->stream_info_services(), IsEmpty());
  EXPECT_THAT(query("l/info"), IsEmpty());
  EXPECT_EQ(camera->status(), SensorStatus::STOPPED);
  // stop keeps the WebRTC streams while removing their info services. Clearing the streams is
  // shutdown's work, as the test below shows.
  EXPECT_THAT(camera->rtc_streams(), ElementsAre(StreamType::LEFT_RGB, StreamType::RIGHT_RGB));
}

// From each state, stop and shutdown in any order, twice, never fail and end where they should.
struct LifecycleCase {
  const char* name;
  std::function<void(TestCamera&)> reach;
  std::vector<std::string> calls;
  SensorStatus expected;
};

class CameraLifecycleTest : public BaseCameraTest,
                            public ::testing::WithParamInterface<LifecycleCase> {};

TEST_P(CameraLifecycleTest, StopAndShutdownAreSafeInEveryState) {
  // With fakes, port 5 is never bound.
  auto camera = make_camera(PublishMode::BOTH, {stream(StreamType::RGB, true, "", 5)});
  use_fake_publishers(*camera);
  GetParam().reach(*camera);
  for (const auto& call : GetParam().calls) {
    // Both branches return void, so the conditional expression compiles and either call is checked
    // for throws.
    ASSERT_NO_THROW(call == "stop" ? camera->stop() : camera->shutdown()) << call;
  }
  EXPECT_EQ(camera->status(), GetParam().expected);
  // From every state reached, the calls leave no camera info or stream info services behind,
  // including after a stop from READY.
  EXPECT_FALSE(camera->has_camera_info_service());
  EXPECT_THAT(camera->stream_info_services(), IsEmpty());
}

const std::function<void(TestCamera&)> constructed = [](TestCamera&) {};
// The result of initialize is not checked; the cases only need the state it leaves.
const std::function<void(TestCamera&)> initialized = [](TestCamera& c) { c.initialize(); };
const std::function<void(TestCamera&)> running = [](TestCamera& c) {
  c.initialize();
  c.start();
};

INSTANTIATE_TEST_SUITE_P(
    States, CameraLifecycleTest,
    ::testing::Values(
        LifecycleCase{
            "ConstructedStopTwice", constructed, {"stop", "stop"}, SensorStatus::UNINITIALIZED},
        LifecycleCase{"ConstructedShutdownTwice",
                      constructed,
                      {"shutdown", "shutdown"},
                      SensorStatus::UNINITIALIZED},
        LifecycleCase{"ReadyStopTwice", initialized, {"stop", "stop"}, SensorStatus::READY},
        LifecycleCase{
            "ReadyShutdown", initialized, {"shutdown", "shutdown"}, SensorStatus::UNINITIALIZED},
        LifecycleCase{"RunningStopTwice", running, {"stop", "stop"}, SensorStatus::STOPPED},
        LifecycleCase{"RunningStopThenShutdown",
                      running,
                      {"stop", "shutdown", "shutdown"},
                      SensorStatus::UNINITIALIZED},
        LifecycleCase{"RunningShutdownTwice",
                      running,
                      {"shutdown", "shutdown"},
                      SensorStatus::UNINITIALIZED}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BaseCameraTest, ShutdownOfARunningCameraStopsEverythingInOrder) {
  auto camera = make_camera(PublishMode::RTC, {stream(StreamType::RGB, true, "s", 5)});
  use_fake_publishers(*camera);
  ASSERT_TRUE(camera->initialize());
  camera->start();
  testing::LogCapture logs;
  camera->shutdown();
  EXPECT_THAT(camera->rtc_streams(), IsEmpty());
  EXPECT_THAT(query("s/info"), IsEmpty());
  const auto messages = logs.messages();
  // A message that is missing gives end(). If either is missing, the order check below fails, and
  // if both are missing it also fails, since end() is not less than end().
  const auto stopping = std::find(messages.begin(), messages.end(), "Stopping sensor: Test Cam");
  const auto done =
      std::find(messages.begin(), messages.end(), "Sensor Test Cam shutdown complete");
  EXPECT_LT(stopping, done);
  // Shutdown of a running camera stops its one publisher exactly once.
  EXPECT_THAT(_events->take_starting("stop"), ElementsAre("stop 5"));
}

}  // namespace
}  // namespace korvane
