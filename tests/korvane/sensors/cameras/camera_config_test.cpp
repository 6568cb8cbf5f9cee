/*
 * Checks camera and stream configuration. validate() fills in defaults and refuses bad sizes or
 * rates with ValueError. Each record keeps its own stream map in insertion order. config_from_json
 * reads launch records and raises TypeError or ValueError for fields of the wrong kind. The
 * parameterised suites run rate cases through the validated helper and invalid cases through
 * validate() directly.
 */
#include <gtest/gtest.h>

#include "korvane/sensors/cameras.hpp"
#include "korvane/utils/errors.hpp"

namespace korvane {
namespace {

// Takes the config by value, so validate() changes a copy and callers can pass temporaries and
// inspect the filled-in result.
CameraConfig validated(CameraConfig config) {
  config.validate();
  return config;
}

TEST(CameraConfigTest, DefaultsFollowTheNameAndTheFrameRate) {
  // The topic comes from the name lower-cased with the space turned into an underscore ("Front
  // Cam" becomes "front_cam"), and rate_hz ends equal to fps.
  const auto config = validated(CameraConfig("Front Cam", SensorType::CAMERA_RGB));
  EXPECT_EQ(config.topic, "front_cam");
  EXPECT_EQ(config.width, 640);
  EXPECT_EQ(config.height, 480);
  EXPECT_EQ(config.fps, 30.0);
  EXPECT_EQ(config.rate_hz, 30.0);
  EXPECT_EQ(config.publish_mode, PublishMode::ZENOH);
  EXPECT_TRUE(config.streams.empty());
  EXPECT_EQ(config.device_id, DeviceId(0));
  EXPECT_FALSE(config.depth_range().has_value());
}

struct RateCase {
  double rate_hz;
  double fps;
  double expected_rate;
};

class CameraRateTest : public ::testing::TestWithParam<RateCase> {};

// Each case sets both rates before validation and reads back rate_hz.
TEST_P(CameraRateTest, OnlyAZeroRateTakesTheFrameRate) {
  CameraConfig config("cam", SensorType::CAMERA_RGB);
  config.rate_hz = GetParam().rate_hz;
  config.fps = GetParam().fps;
  EXPECT_EQ(validated(config).rate_hz, GetParam().expected_rate);
}

// Cases: 10 stays 10 even with fps 30; 0 with fps 15 becomes 15; 0 with fps 0 stays 0, so a zero
// result is accepted rather than refused.
INSTANTIATE_TEST_SUITE_P(Rates, CameraRateTest,
                         ::testing::Values(RateCase{10.0, 30.0, 10.0}, RateCase{0.0, 15.0, 15.0},
                                           RateCase{0.0, 0.0, 0.0}));

struct InvalidCase {
  int width;
  int height;
  double rate_hz;
  std::string message;
};

class CameraInvalidTest : public ::testing::TestWithParam<InvalidCase> {};

// Messages are compared exactly, so the wording and the number format (such as -1.0) must not
// change; an exception of another type escapes the catch and fails the test.
TEST_P(CameraInvalidTest, RefusesWithTheFirstBadValue) {
  CameraConfig config("cam", SensorType::CAMERA_RGB);
  config.width = GetParam().width;
  config.height = GetParam().height;
  config.rate_hz = GetParam().rate_hz;
  try {
    config.validate();
    FAIL() << "accepted " << GetParam().message;
  } catch (const ValueError& error) {
    EXPECT_EQ(error.what(), GetParam().message);
  }
}

// The third case has both a zero width and a negative rate, yet only the rate message is expected.
INSTANTIATE_TEST_SUITE_P(Values, CameraInvalidTest,
                         ::testing::Values(InvalidCase{0, 480, 0.0, "Invalid dimensions: 0x480"},
                                           InvalidCase{640, -1, 0.0, "Invalid dimensions: 640x-1"},
                                           // The sensor checks come first.
                                           InvalidCase{0, 480, -1.0,
                                                       "Invalid rate_hz: -1.0, must be >= 0"}));

// Replacing DEPTH with insert_or_assign keeps its first position and takes the new value. emplace
// on the existing RGB key returns false and leaves enable true. The empty map of second shows
// records do not share a map.
TEST(CameraConfigTest, EachRecordHasItsOwnStreamMapInInsertionOrder) {
  CameraConfig first("a", SensorType::CAMERA_RGB);
  CameraConfig second("b", SensorType::CAMERA_RGB);
  StreamConfig disabled(StreamType::DEPTH);
  disabled.enable = false;
  first.streams.insert_or_assign(StreamType::DEPTH, StreamConfig(StreamType::DEPTH));
  first.streams.insert_or_assign(StreamType::RGB, StreamConfig(StreamType::RGB));
  first.streams.insert_or_assign(StreamType::DEPTH, disabled);
  EXPECT_TRUE(second.streams.empty());
  ASSERT_EQ(first.streams.size(), 2u);
  EXPECT_EQ(first.streams.begin()->first, StreamType::DEPTH);
  EXPECT_FALSE(first.streams.begin()->second.enable);
  EXPECT_FALSE(first.streams.emplace(StreamType::RGB, disabled));
  EXPECT_TRUE(first.streams.find(StreamType::RGB)->enable);
}

// A negative index, a device path and the numeric-looking string "1" each survive validation
// unchanged, so a string is never turned into an integer.
TEST(CameraConfigTest, DeviceIdKeepsItsKind) {
  for (const DeviceId& id : {DeviceId(-1), DeviceId("/dev/video0"), DeviceId("1")}) {
    CameraConfig config("cam", SensorType::CAMERA_RGB);
    config.device_id = id;
    EXPECT_EQ(validated(config).device_id, id);
  }
}

// has_rtc_port needs an enabled stream with a port that is set and non-zero; unset, 0 and disabled
// all give false.
TEST(StreamConfigTest, DefaultsAndWebRTCEligibility) {
  StreamConfig depth(StreamType::DEPTH);
  EXPECT_TRUE(depth.enable);
  EXPECT_TRUE(depth.topic.empty());
  EXPECT_FALSE(depth.rtc_port.has_value());
  EXPECT_EQ(depth.jpeg_quality, 90);
  EXPECT_FALSE(has_rtc_port(depth));
  depth.rtc_port = 0;
  EXPECT_FALSE(has_rtc_port(depth));
  depth.rtc_port = 8765;
  EXPECT_TRUE(has_rtc_port(depth));
  depth.enable = false;
  EXPECT_FALSE(has_rtc_port(depth));
}

TEST(StreamTypeTest, WordsAreLowerCaseNames) {
  EXPECT_EQ(stream_word(StreamType::LEFT_RGB), "left_rgb");
  EXPECT_EQ(stream_word(StreamType::POINT_CLOUD), "point_cloud");
  EXPECT_EQ(enum_qualified(StreamType::RIGHT_RGB), "StreamType.RIGHT_RGB");
}

// Stream keys appear both bare ("DEPTH") and qualified ("StreamType.RGB"), and the JSON object
// order sets the map order. rate_hz is 15 because the record gives none and fps is 15.
TEST(CameraConfigTest, ReadsEveryFieldFromALaunchRecord) {
  const auto fields = ConfigJson::parse(R"({
    "_target_": "x", "name": "Head", "type": "SensorType.CAMERA_RGB", "topic": "head",
    "width": 320, "height": 240, "fps": 15.0, "publish_mode": "PublishMode.BOTH",
    "streams": {"DEPTH": {"topic": "head/d"},
                "StreamType.RGB": {"stream_type": "RGB", "rtc_port": 8765, "jpeg_quality": 75,
                                   "fps_override": null}},
    "device_id": "1"})");
  const auto config = config_from_json<CameraConfig>(fields);
  EXPECT_EQ(config->width, 320);
  EXPECT_EQ(config->rate_hz, 15.0);
  EXPECT_EQ(config->publish_mode, PublishMode::BOTH);
  EXPECT_EQ(config->device_id, DeviceId("1"));
  ASSERT_EQ(config->streams.size(), 2u);
  EXPECT_EQ(config->streams.begin()->first, StreamType::DEPTH);
  EXPECT_EQ(config->streams.find(StreamType::DEPTH)->topic, "head/d");
  const auto* rgb = config->streams.find(StreamType::RGB);
  EXPECT_EQ(rgb->rtc_port, 8765);
  EXPECT_EQ(rgb->jpeg_quality, 75);
  // A JSON integer device_id gives the integer kind, unlike the string "1" above.
  EXPECT_EQ(config_from_json<CameraConfig>(
                ConfigJson{{"name", "c"}, {"type", "CAMERA_RGB"}, {"device_id", 2}})
                ->device_id,
            DeviceId(2));
}

// A fractional device_id, an array in place of the streams object, and an unknown field ("port")
// inside a stream each raise TypeError.
TEST(CameraConfigTest, RefusesStreamsAndDevicesOfTheWrongKind) {
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, ConfigJson>>{{"device_id", 1.5},
                                                       {"streams", ConfigJson::array()},
                                                       {"streams", {{"RGB", {{"port", 1}}}}}}) {
    ConfigJson fields = {{"name", "c"}, {"type", "CAMERA_RGB"}, {key, value}};
    EXPECT_THROW(config_from_json<CameraConfig>(fields), TypeError) << fields.dump();
  }
  // An unknown stream name raises ValueError instead.
  EXPECT_THROW(
      config_from_json<CameraConfig>(ConfigJson{
          {"name", "c"}, {"type", "CAMERA_RGB"}, {"streams", {{"VIDEO", ConfigJson::object()}}}}),
      ValueError);
}

}  // namespace
}  // namespace korvane
