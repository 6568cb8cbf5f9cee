// Streaming as a build without the WebRTC stack has it: one warning that streaming is disabled,
// and publishers that refuse to start.

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "korvane/sensors/cameras/rtc_config.hpp"
#include "korvane/sensors/cameras/rtc_publisher.hpp"
#include "tests/support/log_capture.hpp"

namespace korvane {
namespace {

using testing::LogCapture;
using Level = spdlog::level::level_enum;

TEST(RTCWithoutWebrtc, SaysOnceThatStreamingIsDisabledAndThePublisherNeverStarts) {
  LogCapture log;
  EXPECT_FALSE(webrtc_available());
  EXPECT_FALSE(webrtc_available());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, Level::warn);
  EXPECT_EQ(
      log.lines()[0].message.rfind("WebRTC stack not available: WebRTC streaming disabled. ", 0),
      0u)
      << log.lines()[0].message;

  log.clear();
  RTCPublisher publisher{RTCConfig{}};
  publisher.start();
  EXPECT_FALSE(publisher.is_running());
  publisher.send_frame(cv::Mat(2, 2, CV_8UC3, cv::Scalar(1, 2, 3)));
  publisher.stop();
  EXPECT_EQ(publisher.get_client_count(), 0);
  EXPECT_EQ(log.lines(),
            (std::vector<testing::LogLine>{
                {Level::warn, "Cannot start RTC publisher: WebRTC stack is not installed"}}));
}

}  // namespace
}  // namespace korvane
