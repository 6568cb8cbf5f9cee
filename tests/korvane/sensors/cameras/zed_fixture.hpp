#pragma once
// The stereo camera on the simulated SDK and a private bus: a configuration with small images,
// a camera whose protected operations tests may call, subscribers and waits.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "korvane/sensors/cameras/zed.hpp"
#include "quilnet/subscriber.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"
#include "zed_sdk/simulated_camera.hpp"

namespace korvane::testing {

class TestZEDCamera : public ZEDCamera {
 public:
  using ZEDCamera::_apply_camera_controls;
  using ZEDCamera::_cleanup_hardware;
  using ZEDCamera::_get_camera_info_data;
  using ZEDCamera::_get_coordinate_system_enum;
  using ZEDCamera::_get_coordinate_units_enum;
  using ZEDCamera::_get_depth_mode_enum;
  using ZEDCamera::_get_main_stream;
  using ZEDCamera::_get_resolution_enum;
  using ZEDCamera::_get_stream_frame;
  using ZEDCamera::_get_stream_timestamp;
  using ZEDCamera::_get_time_reference_enum;
  using ZEDCamera::_initialize_hardware;
  using ZEDCamera::_zed_config;
  using ZEDCamera::ZEDCamera;
};

class ZEDCameraTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A validated configuration named `name`, small and fast.
  std::shared_ptr<ZEDCameraConfig> make_config(
      const std::function<void(ZEDCameraConfig&)>& arrange = {}, const std::string& name = "head");
  // The simulated SDK with `script` (small images by default) for the cameras made from now on.
  void script(sl::sim::Script script);
  sl::sim::Script small_script() const;
  std::shared_ptr<TestZEDCamera> make_camera(std::shared_ptr<ZEDCameraConfig> config,
                                             bool enable_left_rgb = true,
                                             bool enable_right_rgb = false,
                                             bool enable_depth = true);
  std::unique_ptr<quilnet::Subscriber> subscribe(const std::string& topic);
  std::shared_ptr<sl::sim::SimulatedCamera> simulated() const { return sl::sim::newest_camera(); }

  TempDir _folder{"korvane-zed"};
  std::optional<PrivateBus> _bus;
  std::string _robot;
  std::shared_ptr<TestZEDCamera> _camera;
};

}  // namespace korvane::testing
