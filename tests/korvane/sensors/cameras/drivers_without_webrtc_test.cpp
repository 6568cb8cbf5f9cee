// A build without the WebRTC stack says so when the sensor drivers load, not later.

#include <gtest/gtest.h>

#include "korvane/sensor_factory.hpp"
#include "korvane/sensors/cameras/rtc_publisher.hpp"
#include "tests/support/log_capture.hpp"

namespace korvane {
namespace {

std::size_t webrtc_warnings(const testing::LogCapture& log) {
  std::size_t count = 0;
  for (const auto& message : log.messages())
    count += message.starts_with("WebRTC stack not available: ");
  return count;
}

TEST(DriversWithoutWebrtc, WarnOnceWhenTheyLoadThatStreamingIsDisabled) {
  testing::LogCapture log;
  sensor_factory();
  EXPECT_EQ(webrtc_warnings(log), 1u);
  const auto loaded = log.messages().size();

  RTCPublisher{RTCConfig{}}.start();
  EXPECT_EQ(webrtc_warnings(log), 1u);
  EXPECT_EQ(log.messages().size(), loaded + 1);  // the publisher's own warning only
}

}  // namespace
}  // namespace korvane
