// The SDK interface over the simulated camera: opening, frames, depth, sensors, information and
// the scripted faults that the driver's tests rely on.

#include "zed_sdk/simulated_camera.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <opencv2/core.hpp>
#include <thread>

#include "tests/support/wait.hpp"
#include "zed_sdk/camera.hpp"

namespace sl {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Small frames keep the per-pixel checks below cheap.
constexpr Resolution SMALL{64, 48};

// SVGA with NEURAL depth limited to 0.5–4.0 m; the depth test checks values against this same
// range. The default 100 fps puts frames 1e7 ns apart, the grid checked later.
InitParameters parameters(int fps = 100) {
  InitParameters init;
  init.camera_resolution = RESOLUTION::SVGA;
  init.camera_fps = fps;
  init.depth_mode = DEPTH_MODE::NEURAL;
  init.depth_minimum_distance = 0.5;
  init.depth_maximum_distance = 4.0;
  return init;
}

// Only the image size differs from a default script; serial number, capabilities and faults keep
// their defaults.
sim::Script small_script() {
  sim::Script script;
  script.image_size = SMALL;
  return script;
}

// An open simulated camera with `script`.
struct OpenCamera {
  // The script is installed before the Camera is made, and the simulated handle is fetched only
  // after open.
  explicit OpenCamera(sim::Script script, InitParameters init = parameters()) {
    sim::install(std::move(script));
    camera = std::make_unique<Camera>();
    result = camera->open(init);
    simulated = sim::newest_camera();
  }
  std::unique_ptr<Camera> camera;
  ERROR_CODE result;
  std::shared_ptr<sim::SimulatedCamera> simulated;
};

// `arrange` edits a fresh script and parameters before the open that the case checks.
struct OpenCase {
  std::string label;
  std::function<void(sim::Script&, InitParameters&)> arrange;
  ERROR_CODE expected;
};

TEST(SimulatedCamera, OpensOnlyTheAttachedCameraInAnOfferedMode) {
  const std::vector<OpenCase> cases{
      {"index 0", [](auto&, auto&) {}, ERROR_CODE::SUCCESS},
      {"index 1", [](auto&, auto& init) { init.set_from_camera_id(1); },
       ERROR_CODE::CAMERA_NOT_DETECTED},
      {"own serial",
       [](auto& script, auto& init) { init.set_from_serial_number(script.serial_number); },
       ERROR_CODE::SUCCESS},
      {"other serial", [](auto&, auto& init) { init.set_from_serial_number(7); },
       ERROR_CODE::CAMERA_NOT_DETECTED},
      {"scripted result", [](auto& script, auto&) { script.open_result = ERROR_CODE::FAILURE; },
       ERROR_CODE::FAILURE},
      {"mode not offered", [](auto& script, auto&) { script.capabilities.neural = false; },
       ERROR_CODE::INVALID_FUNCTION_PARAMETERS},
  };
  // Every case starts from a new `small_script` and `parameters`, so one case's arrangement never
  // carries into the next.
  for (const auto& c : cases) {
    auto script = small_script();
    auto init = parameters();
    c.arrange(script, init);
    OpenCamera open(script, init);
    EXPECT_EQ(open.result, c.expected) << c.label;
    // `is_opened` must agree with the result: true only on SUCCESS.
    EXPECT_EQ(open.camera->is_opened(), c.expected == ERROR_CODE::SUCCESS) << c.label;
    if (c.expected == ERROR_CODE::SUCCESS) {
      // On success the simulator's recorded input must equal the selection the case made, whether
      // by id or by serial.
      EXPECT_EQ(open.simulated->opened_with()->input, init.input) << c.label;
    }
  }
}

TEST(SimulatedCamera, ReportsTheModeItOpenedIn) {
  auto init = parameters(0);
  init.camera_resolution = RESOLUTION::HD1080;
  init.coordinate_units = UNIT::MILLIMETER;
  // The default script is installed here, so the serial number must equal a default-constructed
  // Script's.
  sim::install();
  Camera camera;
  ASSERT_EQ(camera.open(init), ERROR_CODE::SUCCESS);
  const auto info = camera.get_camera_information();
  const auto configuration = info.camera_configuration();
  EXPECT_EQ(info.camera_model(), MODEL::SIMULATED);
  EXPECT_EQ(info.serial_number(), sim::Script().serial_number);
  EXPECT_EQ(configuration.resolution(), (Resolution{1920, 1080}));
  EXPECT_EQ(configuration.fps(), 30.0);  // 0 asks for the resolution's own rate
  // The baseline is read with `coordinate_units` set to MILLIMETER above.
  EXPECT_NEAR(configuration.calibration_parameters().get_camera_baseline(), 119.8, 1e-9);
  EXPECT_GT(configuration.calibration_parameters().left_cam().fx, 0.0);
}

TEST(SimulatedCamera, ViewsAreThePatternShiftedByTheDisparityAndMoveBetweenFrames) {
  OpenCamera open(small_script());
  Mat left;
  Mat right;
  ASSERT_EQ(open.camera->grab(), ERROR_CODE::SUCCESS);
  open.camera->retrieve_image(left, VIEW::LEFT);
  open.camera->retrieve_image(right, VIEW::RIGHT);
  const auto first = left.get_data(true);
  const auto first_time = left.timestamp.get_nanoseconds();
  ASSERT_EQ(first.type(), CV_8UC4);
  ASSERT_EQ(first.size(), cv::Size(SMALL.width, SMALL.height));
  // The right view is the left shifted by `d` columns: left column x+d must equal right column x
  // over the width - d columns both have. A NORM_INF of 0 means every byte matches.
  const int d = sim::SimulatedCamera::disparity;
  const auto right_data = right.get_data(true);
  EXPECT_EQ(cv::norm(first.colRange(d, SMALL.width), right_data.colRange(0, SMALL.width - d),
                     cv::NORM_INF),
            0.0);
  // Both views come from one grab, so they carry its timestamp.
  EXPECT_EQ(right.timestamp, left.timestamp);

  // `first` was copied with get_data(true) and keeps the old frame. This view shares the Mat's
  // memory, so after the next retrieve it must equal the new frame.
  const auto view = left.get_data(false);
  ASSERT_EQ(open.camera->grab(), ERROR_CODE::SUCCESS);
  open.camera->retrieve_image(left, VIEW::LEFT);
  EXPECT_GT(cv::norm(first, left.get_data(true), cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(view, left.get_data(false), cv::NORM_INF), 0.0) << "a view is refilled";
  // Frames lie on the opened rate's grid, in order.
  const auto step = left.timestamp.get_nanoseconds() - first_time;
  EXPECT_GT(step, 0);
  // At 100 fps the grid step is 1e7 ns. The step may span several periods but must be a whole
  // number of them, within 2 ns.
  EXPECT_NEAR(std::fmod(static_cast<double>(step), 1e7), 0.0, 2.0);
}

TEST(SimulatedCamera, DepthLiesWithinTheOpenedRangeWithHoles) {
  OpenCamera open(small_script());
  ASSERT_EQ(open.camera->grab(), ERROR_CODE::SUCCESS);
  Mat depth;
  ASSERT_EQ(open.camera->retrieve_measure(depth, MEASURE::DEPTH), ERROR_CODE::SUCCESS);
  const auto data = depth.get_data(true);
  ASSERT_EQ(data.type(), CV_32FC1);
  int holes = 0;
  // The copied data is walked pixel by pixel; NaN marks a hole.
  for (auto value : cv::Mat_<float>(data)) {
    if (std::isnan(value)) {
      ++holes;
    } else {
      EXPECT_TRUE(value >= 0.5F && value <= 4.0F) << value;
    }
  }
  // There must be holes, but fewer than a tenth of the pixels: 64×48 = 3072 pixels allows at most
  // 307.
  EXPECT_GT(holes, 0);
  EXPECT_LT(holes, data.total() / 10);
}

TEST(SimulatedCamera, InertialReadingsCarryGravityAUnitOrientationAndTheirTimeReference) {
  // The same IMU checks run once with and once without a magnetometer.
  for (const bool magnetometer : {true, false}) {
    auto script = small_script();
    script.magnetometer = magnetometer;
    OpenCamera open(script);
    ASSERT_EQ(open.camera->grab(), ERROR_CODE::SUCCESS);
    Mat image;
    open.camera->retrieve_image(image, VIEW::LEFT);
    SensorsData data;
    ASSERT_EQ(open.camera->get_sensors_data(data, TIME_REFERENCE::IMAGE), ERROR_CODE::SUCCESS);
    // With TIME_REFERENCE::IMAGE the IMU timestamp equals that of the image just retrieved.
    EXPECT_EQ(data.get_imu_data().timestamp, image.timestamp);
    const auto& acc = data.get_imu_data().get_linear_acceleration();
    // The acceleration magnitude must be near 9.81 within 0.2, and the orientation quaternion must
    // have unit norm.
    EXPECT_NEAR(std::hypot(acc[0], acc[1], acc[2]), 9.81, 0.2);
    const auto& q = data.get_imu_data().get_pose().get_orientation().get();
    EXPECT_NEAR(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1.0, 1e-9);
    EXPECT_EQ(data.get_magnetometer_data().is_available, magnetometer);

    // Two CURRENT reads in a row: the second timestamp must not go back.
    ASSERT_EQ(open.camera->get_sensors_data(data, TIME_REFERENCE::CURRENT), ERROR_CODE::SUCCESS);
    const auto now = data.get_imu_data().timestamp.get_nanoseconds();
    ASSERT_EQ(open.camera->get_sensors_data(data, TIME_REFERENCE::CURRENT), ERROR_CODE::SUCCESS);
    EXPECT_GE(data.get_imu_data().timestamp.get_nanoseconds(), now);
  }
}

TEST(SimulatedCamera, ScriptedGrabFailuresAndUnplugging) {
  auto script = small_script();
  // Counting from zero, grabs 0 and 1 succeed and grabs 2 and 3 return `grab_failure`, as the
  // ElementsAre below shows.
  script.grab_fails_from = 2;
  script.grab_failure = ERROR_CODE::FAILURE;
  OpenCamera failing(script);
  std::vector<ERROR_CODE> results;
  for (int i = 0; i < 4; ++i) results.push_back(failing.camera->grab());
  EXPECT_THAT(results, ElementsAre(ERROR_CODE::SUCCESS, ERROR_CODE::SUCCESS, ERROR_CODE::FAILURE,
                                   ERROR_CODE::FAILURE));

  OpenCamera unplugged(small_script());
  ASSERT_EQ(unplugged.camera->grab(), ERROR_CODE::SUCCESS);
  // After unplugging, both grab and sensor reads report CAMERA_NOT_DETECTED.
  unplugged.simulated->unplug();
  SensorsData data;
  EXPECT_EQ(unplugged.camera->grab(), ERROR_CODE::CAMERA_NOT_DETECTED);
  EXPECT_EQ(unplugged.camera->get_sensors_data(data, TIME_REFERENCE::CURRENT),
            ERROR_CODE::CAMERA_NOT_DETECTED);

  script = small_script();
  // The scripted fault makes sensor reads return SENSORS_NOT_AVAILABLE.
  script.sensors_data_fails = true;
  OpenCamera no_sensors(script);
  EXPECT_EQ(no_sensors.camera->get_sensors_data(data, TIME_REFERENCE::CURRENT),
            ERROR_CODE::SENSORS_NOT_AVAILABLE);
}

TEST(SimulatedCamera, AnUnreadableInformationFieldThrowsOnlyWhereItIsRead) {
  auto script = small_script();
  // Only the baseline is unreadable: fetching the information and reading other calibration fields
  // work, and the error is raised at `get_camera_baseline` alone.
  script.unreadable_information = InformationField::CAMERA_BASELINE;
  OpenCamera open(script);
  const auto info = open.camera->get_camera_information();
  const auto calibration = info.camera_configuration().calibration_parameters();
  EXPECT_NO_THROW(calibration.left_cam());
  EXPECT_THROW(calibration.get_camera_baseline(), Error);
  // After close, fetching the information at all throws.
  open.camera->close();
  EXPECT_THROW(open.camera->get_camera_information(), Error);
}

TEST(SimulatedCamera, SettingsFollowTheCapabilitiesAndTheScriptedFault) {
  auto script = small_script();
  script.capabilities.exposure_time = false;
  script.throwing_setting = VIDEO_SETTINGS::GAMMA;
  OpenCamera open(script);
  // Expected under this script: DENOISING not offered, while AEC_AGC and NEURAL_PLUS are offered.
  EXPECT_FALSE(offers(VIDEO_SETTINGS::DENOISING));
  EXPECT_TRUE(offers(VIDEO_SETTINGS::AEC_AGC));
  EXPECT_TRUE(offers(DEPTH_MODE::NEURAL_PLUS));
  EXPECT_EQ(open.camera->set_camera_settings(VIDEO_SETTINGS::BRIGHTNESS, 4), ERROR_CODE::SUCCESS);
  // A capability switched off yields an error code; the scripted `throwing_setting` throws
  // instead.
  EXPECT_EQ(open.camera->set_camera_settings(VIDEO_SETTINGS::EXPOSURE_TIME, 4),
            ERROR_CODE::INVALID_FUNCTION_PARAMETERS);
  EXPECT_THROW(open.camera->set_camera_settings(VIDEO_SETTINGS::GAMMA, 1), Error);
  // `calls` logs every call in order with the setting's name and value, including the refused and
  // the throwing ones.
  EXPECT_THAT(open.simulated->calls(),
              ElementsAre("open", "set_camera_settings BRIGHTNESS 4",
                          "set_camera_settings EXPOSURE_TIME 4", "set_camera_settings GAMMA 1"));
}

TEST(SimulatedCamera, CloseWakesAWaitingGrabAndNoticesACallStillRunning) {
  auto script = small_script();
  // Sensor reads are scripted to block for 300 ms, so one is still running when close arrives.
  script.blocking[sim::Call::GET_SENSORS_DATA] = 300ms;
  // At 1 fps the second grab waits about a second for its frame, so it is still waiting at close.
  OpenCamera open(script, parameters(1));
  ASSERT_EQ(open.camera->grab(), ERROR_CODE::SUCCESS);  // the first frame is due at once
  ERROR_CODE waiting = ERROR_CODE::SUCCESS;
  std::thread grabber([&] { waiting = open.camera->grab(); });
  std::thread reader([&] {
    SensorsData data;
    open.camera->get_sensors_data(data, TIME_REFERENCE::CURRENT);
  });
  // The test waits until the second grab and the sensor read have both reached the simulator,
  // polling every 1 ms for up to 5 s.
  ASSERT_TRUE(korvane::testing::wait_until(
      [&] {
        return std::ranges::count(open.simulated->calls(), "grab") >= 2 &&
               std::ranges::count(open.simulated->calls(), "get_sensors_data CURRENT") >= 1;
      },
      5s, 1ms));
  // Close must wake the waiting grab, which then returns CAMERA_NOT_INITIALIZED, and the simulator
  // must note the call still running.
  open.camera->close();
  grabber.join();
  reader.join();
  EXPECT_EQ(waiting, ERROR_CODE::CAMERA_NOT_INITIALIZED);
  EXPECT_TRUE(open.simulated->closed_under_running_call());
}

TEST(SimulatedCamera, NoCameraWithoutABackend) {
  // With the backend cleared, availability and `offers` both answer false and constructing a
  // Camera throws.
  install_backend(nullptr);
  EXPECT_FALSE(is_available());
  EXPECT_FALSE(offers(DEPTH_MODE::QUALITY));
  EXPECT_THROW(Camera(), Error);
}

}  // namespace
}  // namespace sl
