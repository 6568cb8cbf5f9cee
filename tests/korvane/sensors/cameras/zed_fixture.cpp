/*
 * Sets up and tears down each stereo-camera test. SetUp selects the simulated SDK back-end,
 * installs a small-image script, opens a private bus in a temporary folder and exports a
 * per-process robot name. TearDown stops and cleans up the newest camera before it drops the bus.
 * make_config and make_camera build the objects under test, and _camera keeps the newest camera so
 * TearDown can reach it. subscribe prefixes each topic with the robot name, so subscribers and the
 * camera meet under the same prefix on the same bus.
 */
#include "tests/korvane/sensors/cameras/zed_fixture.hpp"

#include <stdlib.h>
#include <unistd.h>

namespace korvane::testing {

using namespace std::chrono_literals;

void ZEDCameraTest::SetUp() {
  ::setenv("KORVANE_ZED_SDK", "simulated", 1);
  // The back-end variable must be set before this check; with it unset, zed_available returns
  // false and no camera can be made.
  ASSERT_TRUE(zed_available());
  script(small_script());
  _bus.emplace(_folder.path());
  // ROBOT_NAME carries the same string that subscribe puts in front of every topic, so the
  // camera's topics and the test's subscriptions line up.
  _robot = "zed-test-" + std::to_string(::getpid());
  ::setenv("ROBOT_NAME", _robot.c_str(), 1);
}

// The camera is stopped and cleaned up while the bus still exists; the bus is reset last.
void ZEDCameraTest::TearDown() {
  if (_camera) {
    _camera->stop();
    _camera->_cleanup_hardware();
  }
  _camera.reset();
  _bus.reset();
}

std::shared_ptr<ZEDCameraConfig> ZEDCameraTest::make_config(
    const std::function<void(ZEDCameraConfig&)>& arrange, const std::string& name) {
  ZEDCameraConfig config(name, SensorType::CAMERA_RGBD);
  config.resolution = "SVGA";
  config.fps = 50.0;
  config.imu_rate = 200;
  // arrange runs after the defaults and before validation, so overrides such as publish_mode or
  // imu_reference are checked along with everything else.
  if (arrange) arrange(config);
  return make_validated(std::move(config));
}

sl::sim::Script ZEDCameraTest::small_script() const {
  sl::sim::Script script;
  script.image_size = sl::Resolution{64, 48};
  return script;
}

void ZEDCameraTest::script(sl::sim::Script script) { sl::sim::install(std::move(script)); }

std::shared_ptr<TestZEDCamera> ZEDCameraTest::make_camera(std::shared_ptr<ZEDCameraConfig> config,
                                                          bool enable_left_rgb,
                                                          bool enable_right_rgb,
                                                          bool enable_depth) {
  // Only the newest camera is kept in _camera, so making a second camera in one test leaves
  // TearDown with only that second one to stop.
  _camera = std::make_shared<TestZEDCamera>(std::move(config), std::nullopt, std::nullopt,
                                            enable_left_rgb, enable_right_rgb, enable_depth);
  return _camera;
}

std::unique_ptr<quilnet::Subscriber> ZEDCameraTest::subscribe(const std::string& topic) {
  auto subscriber = std::make_unique<quilnet::Subscriber>(_robot + "/" + topic, _bus->config());
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value. A
  // subscriber that never became ready is still returned, and its later receives simply time out.
  EXPECT_TRUE(subscriber->wait_ready(5s));
  return subscriber;
}

}  // namespace korvane::testing
