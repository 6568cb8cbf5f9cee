#include "korvane/sensors/cameras/video_track.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <optional>
#include <thread>

#include "tests/korvane/sensors/cameras/main_loop_fixture.hpp"

namespace korvane {
namespace {

using testing::MainLoopFixture;

// A BGR frame whose first pixel is (b, g, r).
cv::Mat bgr_frame(uchar b, uchar g, uchar r) { return cv::Mat(4, 6, CV_8UC3, cv::Scalar(b, g, r)); }

class VideoTrackTest : public ::testing::Test {
 protected:
  // Starts one pull; `result` is set once it completes.
  void start_pull() {
    done = false;
    result.reset();
    track.recv([this](std::optional<VideoFrame> frame) {
      result = std::move(frame);
      done = true;
    });
  }
  std::optional<VideoFrame> pull() {
    start_pull();
    EXPECT_TRUE(loop.run_until([&] { return done; }));
    return result;
  }
  void hand_over(const cv::Mat& bgr) { track.on_new_frame(to_rgb_frame(bgr)); }

  MainLoopFixture loop;
  VideoTrack track{RTCConfig{}};
  bool done = false;
  std::optional<VideoFrame> result;
};

TEST(VideoFrameConversion, SwapsBlueAndRedIntoANewFrame) {
  const cv::Mat bgr = bgr_frame(10, 20, 30);
  const auto rgb = to_rgb_frame(bgr);
  EXPECT_EQ(rgb->at<cv::Vec3b>(0, 0), cv::Vec3b(30, 20, 10));
  EXPECT_EQ(bgr.at<cv::Vec3b>(0, 0), cv::Vec3b(10, 20, 30));
  EXPECT_TRUE(rgb->isContinuous());
}

// What one pull gives, case by case.
struct PullCase {
  const char* name;
  int frames_before_pull;    // handed over (after a first pull made the wake-up) before the pull
  bool frame_while_waiting;  // handed over from another thread while the pull waits
  bool stop_while_waiting;
  int expected_first_pixel_red;  // -1: the pull gives nothing
};

class VideoTrackPullTest : public VideoTrackTest, public ::testing::WithParamInterface<PullCase> {};

TEST_P(VideoTrackPullTest, GivesTheNewestFrameOrNothing) {
  const PullCase& c = GetParam();
  if (c.frames_before_pull > 0) {
    hand_over(bgr_frame(0, 0, 99));
    ASSERT_TRUE(pull().has_value());  // the first pull binds the track to this loop
    for (int i = 1; i <= c.frames_before_pull; ++i)
      hand_over(bgr_frame(0, 0, static_cast<uchar>(i)));
    loop.drain();
  }
  start_pull();
  if (c.frames_before_pull > 0) {
    // A frame already waiting is given at once, without another turn of the loop.
    EXPECT_TRUE(done);
  }
  if (c.frame_while_waiting) std::thread([&] { hand_over(bgr_frame(1, 2, 7)); }).join();
  if (c.stop_while_waiting) track.stop();
  ASSERT_TRUE(loop.run_until([&] { return done; }));
  if (c.expected_first_pixel_red < 0) {
    EXPECT_FALSE(result.has_value());
  } else {
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->rgb->at<cv::Vec3b>(0, 0)[0], c.expected_first_pixel_red);
    EXPECT_EQ(result->width(), 6);
    EXPECT_EQ(result->height(), 4);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VideoTrackPullTest,
    ::testing::Values(PullCase{"FirstPullBeforeAnyFrame", 0, false, false, -1},
                      PullCase{"FrameWhileWaiting", 0, true, false, 7},
                      PullCase{"ThreeFramesBetweenPulls", 3, false, false, 3},
                      PullCase{"StopWhileWaitingWithoutFrame", 0, false, true, -1},
                      PullCase{"StopWhileWaitingGivesStoredFrame", 0, true, true, 7}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VideoTrackTest, AStalledCameraRepeatsTheLastFrameWithLaterTimestamps) {
  hand_over(bgr_frame(0, 0, 42));
  auto first = pull();
  auto second = pull();  // no new frame: the time-out gives the last one again
  auto third = pull();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(second->rgb, first->rgb);
  EXPECT_EQ(third->rgb, first->rgb);
  EXPECT_GE(second->pts, first->pts + 90000);
  EXPECT_GE(third->pts, second->pts + 90000);
}

TEST_F(VideoTrackTest, AfterStopFramesAreIgnoredAndPullsGiveNothingAtOnce) {
  track.stop();
  hand_over(bgr_frame(0, 0, 1));
  start_pull();
  EXPECT_TRUE(done);
  EXPECT_FALSE(result.has_value());
  EXPECT_TRUE(track.is_stopped());
}

TEST_F(VideoTrackTest, AfterStopWhileWaitingTheNextPullGivesNothingAtOnce) {
  hand_over(bgr_frame(0, 0, 5));
  ASSERT_TRUE(pull());
  start_pull();
  track.stop();
  ASSERT_TRUE(loop.run_until([&] { return done; }));
  EXPECT_TRUE(result.has_value());
  start_pull();
  EXPECT_TRUE(done);
  EXPECT_FALSE(result.has_value());
}

TEST_F(VideoTrackTest, AnEmptyFrameChangesNothing) {
  hand_over(bgr_frame(0, 0, 8));
  ASSERT_TRUE(pull());
  track.on_new_frame(nullptr);
  loop.drain();
  start_pull();
  EXPECT_FALSE(done);  // nothing new: the pull waits for its time-out
  ASSERT_TRUE(loop.run_until([&] { return done; }));
  EXPECT_EQ(result->rgb->at<cv::Vec3b>(0, 0)[0], 8);
}

}  // namespace
}  // namespace korvane
