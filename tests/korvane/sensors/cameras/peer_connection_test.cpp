/*
 * Checks that a second offer to one PeerConnection releases the VideoTrack answered by the first
 * offer, together with its frame. The fixture's context is iterated until the first answer
 * resolves.
 */
#include "korvane/sensors/cameras/peer_connection.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <opencv2/core.hpp>

#include "tests/korvane/sensors/cameras/main_loop_fixture.hpp"
#include "tests/korvane/sensors/cameras/vp8_offer.hpp"

namespace korvane {
namespace {

using testing::MainLoopFixture;

TEST(PeerConnectionTest, ATrackReplacedByASecondOfferIsFreedWithItsFrame) {
  ASSERT_TRUE(webrtc_available());  // and GStreamer initialised
  MainLoopFixture loop;
  auto peer = PeerConnection::create(nlohmann::ordered_json::array());
  auto first = std::make_shared<VideoTrack>(RTCConfig{});
  first->on_new_frame(to_rgb_frame(cv::Mat(48, 64, CV_8UC3, cv::Scalar(1, 2, 3))));
  int outcomes = 0;
  const auto answered = [&](std::string) { ++outcomes; };
  peer->answer_offer(first, testing::vp8_offer(), answered, answered);
  // The same lambda serves both outcomes, so this waits for either one.
  ASSERT_TRUE(loop.run_until([&] { return outcomes == 1; }));

  // The connection now waits on a pull from the first track; the second offer replaces it.
  const std::weak_ptr<VideoTrack> replaced = first;
  first.reset();
  peer->answer_offer(std::make_shared<VideoTrack>(RTCConfig{}), testing::vp8_offer(), answered,
                     answered);
  // Only the weak pointer remains here, so expiry shows the connection dropped its reference
  // during the second answer_offer, without iterating the loop.
  EXPECT_TRUE(replaced.expired());
  peer->close();
}

}  // namespace
}  // namespace korvane
