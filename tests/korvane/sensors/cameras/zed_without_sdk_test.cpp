// Without an SDK back-end: one warning when the drivers load, and no stereo camera can be made.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "korvane/sensors/cameras/zed.hpp"
#include "korvane/utils/errors.hpp"
#include "tests/support/log_capture.hpp"

namespace korvane {
namespace {

TEST(ZEDCameraWithoutSdk, WarnsOnceAndRefusesEveryCameraBeforeTouchingItsConfiguration) {
  ::unsetenv("KORVANE_ZED_SDK");
  testing::LogCapture log;
  EXPECT_FALSE(zed_available());
  EXPECT_FALSE(zed_available());
  // Two calls but one message: the warning is not repeated.
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_TRUE(log.messages()[0].starts_with("ZED SDK not available. Install from: "));

  ZEDCameraConfig config("head", SensorType::CAMERA_RGBD);
  config.validate();
  // streams is copied after validation, so the final check shows that the refused constructor left
  // the shared configuration unchanged.
  const auto streams = config.streams;
  auto shared = std::make_shared<ZEDCameraConfig>(config);
  try {
    ZEDCamera camera(shared, 8000, 8001, false, true, false);
    FAIL() << "made a camera without an SDK";
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "ZED SDK not available");
  }
  EXPECT_EQ(shared->streams, streams);
}

TEST(ZEDCameraWithoutSdk, AnUnknownBackEndIsAnError) {
  ::setenv("KORVANE_ZED_SDK", "vendor", 1);
  try {
    zed_available();
    FAIL() << "accepted an unknown back-end";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(),
                 "Unknown KORVANE_ZED_SDK value: vendor (the only choice is \"simulated\")");
  }
}

}  // namespace
}  // namespace korvane
