// A build without the WebRTC stack says so when the sensor drivers load, not later.

#include <gtest/gtest.h>

#include "korvane/sensor_factory.hpp"
#include "korvane/sensors/cameras/rtc_publisher.hpp"
#include "tests/support/log_capture.hpp"

namespace korvane {
namespace {

TEST(DriversWithoutWebrtc, WarnOnceWhenTheyLoadThatStreamingIsDisabled) {
  testing::LogCapture log;
  sensor_factory();
  const auto loaded = log.messages();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].rfind("WebRTC stack not available: ", 0), 0u) << loaded[0];

  RTCPublisher{RTCConfig{}}.start();
  EXPECT_EQ(log.messages().size(), 2u);  // the publisher's own warning only
}

}  // namespace
}  // namespace korvane
