// ZEDCamera's frames, depth maps and IMU messages on the bus, decoded as a subscriber sees them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <opencv2/core.hpp>
#include <vector>

#include "quilnet/serialization.hpp"
#include "tests/korvane/sensors/cameras/zed_fixture.hpp"

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;
namespace serialization = quilnet::serialization;

// The newest frames handed to the frame callbacks of a stream.
struct CallbackFrames {
  // The mutex guards frames: the camera's callbacks append to it while the test thread polls count
  // and reads the frames.
  std::mutex mutex;
  std::vector<cv::Mat> frames;
  std::size_t count() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
};

FrameCallback keep_into(CallbackFrames& into) {
  // into is captured by reference, so the CallbackFrames must outlive every call the camera makes
  // to this callback.
  return make_frame_callback([&into](const cv::Mat& frame) {
    std::lock_guard lock(into.mutex);
    // clone gives each kept frame its own pixel buffer, independent of the buffer the camera
    // passed in.
    into.frames.push_back(frame.clone());
  });
}

// The depth map a simulated camera opened with `init` gives.
cv::Mat simulated_depth(const sl::InitParameters& init) {
  // A second camera opened with the same init parameters yields one reference depth map; the
  // bitwise comparison in the test relies on the simulated SDK producing the same depth for the
  // same parameters.
  sl::Camera camera;
  EXPECT_EQ(camera.open(init), sl::ERROR_CODE::SUCCESS);
  EXPECT_EQ(camera.grab(), sl::ERROR_CODE::SUCCESS);
  sl::Mat depth;
  camera.retrieve_measure(depth, sl::MEASURE::DEPTH);
  return depth.get_data(true);
}

TEST_F(ZEDCameraTest, LeftColourAndDepthReachTheBusAsTheCameraGaveThem) {
  auto left = subscribe("head/left_rgb");
  auto depth = subscribe("head/depth");
  auto camera = make_camera(make_config());
  CallbackFrames frames;
  camera->add_frame_callback(StreamType::LEFT_RGB, keep_into(frames));
  ASSERT_TRUE(camera->initialize());
  camera->start();

  // previous starts at 0, so the first timestamp must be positive and each later one must exceed
  // the one before it.
  std::int64_t previous = 0;
  for (int i = 0; i < 3; ++i) {
    const auto sample = left->receive(5s);
    ASSERT_TRUE(sample.has_value());
    const auto image = serialization::deserialize_image(sample->payload);
    // 64x48 is the image size installed by small_script in SetUp.
    EXPECT_EQ(image.data.size(), cv::Size(64, 48));
    EXPECT_GT(image.timestamp, previous);
    previous = image.timestamp;
  }
  ASSERT_TRUE(wait_until([&] { return frames.count() > 0; }, 10s, 2ms));
  {
    std::lock_guard lock(frames.mutex);
    // CV_8UC3 means three channels reach the callbacks, not four.
    EXPECT_EQ(frames.frames.front().type(), CV_8UC3);
  }

  const auto sample = depth->receive(5s);
  ASSERT_TRUE(sample.has_value());
  const auto message = serialization::deserialize_depth(sample->payload);
  EXPECT_EQ(message.depth_scale, 1000.0);
  // The depth values are compared byte for byte below, so only these header fields are checked
  // here.
  EXPECT_FALSE(message.min_depth.has_value());
  EXPECT_GT(message.timestamp, 0);
  camera->stop();
  // opened_with returns the parameters that the camera under test passed to open, so the reference
  // depth comes from identical settings.
  const auto expected = simulated_depth(*simulated()->opened_with());
  ASSERT_EQ(message.data.type(), CV_32FC1);
  ASSERT_EQ(message.data.size(), expected.size());
  // A byte comparison, unlike a numeric one, also matches non-finite values such as NaN, which
  // never compare equal to themselves.
  EXPECT_EQ(std::memcmp(message.data.data, expected.data, expected.total() * sizeof(float)), 0)
      << "depth travels bit for bit, holes included";
}

TEST_F(ZEDCameraTest, ColourFramesAreTheSimulatedViewsWithoutAlpha) {
  auto camera = make_camera(make_config(), true, true, false);
  CallbackFrames left;
  CallbackFrames right;
  camera->add_frame_callback(StreamType::LEFT_RGB, keep_into(left));
  camera->add_frame_callback(StreamType::RIGHT_RGB, keep_into(right));
  ASSERT_TRUE(camera->initialize());
  camera->start();
  ASSERT_TRUE(wait_until([&] { return left.count() > 0 && right.count() > 0; }, 10s, 2ms));
  camera->stop();
  std::lock_guard left_lock(left.mutex);
  std::lock_guard right_lock(right.mutex);
  const auto& l = left.frames.front();
  const auto& r = right.frames.front();
  ASSERT_EQ(l.type(), CV_8UC3);
  const int d = sl::sim::SimulatedCamera::disparity;
  // Left columns d..63 are compared with right columns 0..63-d, two spans of 64-d columns each. An
  // infinity norm of 0 means every channel of every pixel matches.
  EXPECT_EQ(cv::norm(l.colRange(d, l.cols), r.colRange(0, r.cols - d), cv::NORM_INF), 0.0)
      << "the right view is the left one shifted by the disparity, channel for channel";
  // Depth was disabled for this camera, so it has no depth frame and its timestamp stays 0.
  EXPECT_EQ(camera->_get_stream_frame(StreamType::DEPTH), std::nullopt);
  EXPECT_EQ(camera->_get_stream_timestamp(StreamType::DEPTH), 0);
  EXPECT_EQ(camera->_get_stream_frame(StreamType::INFRARED), std::nullopt);
}

TEST_F(ZEDCameraTest, WhatEachPublishModeSendsToTheBus) {
  for (const auto mode :
       {PublishMode::ZENOH, PublishMode::BOTH, PublishMode::RTC, PublishMode::NONE}) {
    // A topic per mode: a frame of the previous camera still on its way is no answer here.
    const std::string name = "head" + std::to_string(static_cast<int>(mode));
    auto left = subscribe(name + "/left_rgb");
    auto depth = subscribe(name + "/depth");
    auto camera = make_camera(make_config([&](auto& c) { c.publish_mode = mode; }, name));
    CallbackFrames frames;
    camera->add_frame_callback(StreamType::LEFT_RGB, keep_into(frames));
    CallbackFrames depth_frames;
    camera->add_frame_callback(StreamType::DEPTH, keep_into(depth_frames));
    ASSERT_TRUE(camera->initialize());
    camera->start();
    // Five callback frames prove the camera is running in every mode, so a missing bus sample
    // below can only come from the mode.
    ASSERT_TRUE(wait_until([&] { return frames.count() >= 5; }, 10s, 2ms)) << enum_name(mode);
    const bool on_bus = mode == PublishMode::ZENOH || mode == PublishMode::BOTH;
    // Bus modes get 5 s to deliver a sample. For the others, 200 ms is enough to show that nothing
    // arrives, since frames were already flowing.
    EXPECT_EQ(left->receive(on_bus ? 5000ms : 200ms).has_value(), on_bus) << enum_name(mode);
    EXPECT_EQ(depth->receive(on_bus ? 5000ms : 200ms).has_value(), on_bus) << enum_name(mode);
    camera->stop();
    EXPECT_EQ(depth_frames.count(), 0u) << "depth never goes to the frame callbacks";
    // Depth is fetched from the camera even when it is neither published nor passed to callbacks.
    EXPECT_TRUE(camera->_get_stream_frame(StreamType::DEPTH).has_value())
        << "depth is retrieved in every mode";
  }
}

TEST_F(ZEDCameraTest, ImuMessagesWithAndWithoutTheMagnetometer) {
  for (const bool magnetometer : {true, false}) {
    // The script is installed before the camera is made, because it applies only to cameras made
    // afterwards.
    auto s = small_script();
    s.magnetometer = magnetometer;
    script(s);
    auto imu = subscribe("imu/head");
    // With imu_reference "Image", sensor reads are made with the IMAGE reference, which the call
    // log check at the end of the loop confirms.
    auto camera = make_camera(make_config([](auto& c) { c.imu_reference = "Image"; }));
    ASSERT_TRUE(camera->initialize());
    camera->start();
    const auto sample = imu->receive(5s);
    ASSERT_TRUE(sample.has_value());
    camera->stop();
    const auto message = serialization::deserialize_imu(sample->payload);
    EXPECT_EQ(message.mag.has_value(), magnetometer);
    // The simulated camera turns about its y axis: w leads, then x, y, z.
    EXPECT_GT(message.quat[0], 0.9);
    EXPECT_EQ(message.quat[1], 0.0);
    EXPECT_EQ(message.quat[3], 0.0);
    // The length of the acceleration vector is near gravity, 9.81 within 0.2, whatever the
    // orientation.
    EXPECT_NEAR(std::hypot(message.acc[0], message.acc[1], message.acc[2]), 9.81, 0.2);
    EXPECT_GT(message.timestamp, 0);
    const auto calls = simulated()->calls();
    EXPECT_NE(std::ranges::find(calls, "get_sensors_data IMAGE"), calls.end());
  }
}

TEST_F(ZEDCameraTest, FailingReadsPublishNothingAndCountNothing) {
  auto s = small_script();
  // grab_fails_from 0 makes every grab fail from the first one, and sensors_data_fails makes every
  // IMU read fail.
  s.grab_fails_from = 0;
  s.sensors_data_fails = true;
  script(s);
  auto imu = subscribe("imu/head");
  auto left = subscribe("head/left_rgb");
  auto camera = make_camera(make_config([](auto& c) { c.fps = 0.0, c.imu_rate = 0; }));
  ASSERT_TRUE(camera->initialize());
  camera->start();
  // Waiting for at least three failed grabs and three failed IMU reads shows that both loops kept
  // retrying. With imu_reference left at its default, the reads are logged with CURRENT.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto calls = simulated()->calls();
        return std::ranges::count(calls, "grab") >= 3 &&
               std::ranges::count(calls, "get_sensors_data CURRENT") >= 3;
      },
      10s, 2ms));
  EXPECT_FALSE(left->receive(200ms).has_value());
  // The earlier wait has already covered several read attempts, so a short receive is enough here.
  EXPECT_FALSE(imu->receive(10ms).has_value());
  camera->stop();
  // Failed reads must leave the published-frame statistic at zero.
  EXPECT_EQ(camera->get_camera_info()["statistics"]["frames_published"], 0);
}

}  // namespace
}  // namespace korvane::testing
