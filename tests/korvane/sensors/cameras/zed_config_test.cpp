// ZEDCameraConfig: default streams and topics, caller entries, validation texts and their order.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "korvane/sensors/cameras/zed.hpp"
#include "korvane/utils/errors.hpp"

namespace korvane {
namespace {

// Holds just the fields the tests compare; rows also checks the values every default stream must
// share.
struct StreamRow {
  StreamType type;
  bool enable;
  std::string topic;
};

// Also checks that each map key equals its entry's stream_type, that jpeg_quality is 90 and that
// no rtc_port is set.
std::vector<StreamRow> rows(const ZEDCameraConfig& config) {
  std::vector<StreamRow> result;
  for (const auto& [type, stream] : config.streams) {
    EXPECT_EQ(stream.stream_type, type);
    EXPECT_EQ(stream.jpeg_quality, 90);
    EXPECT_FALSE(stream.rtc_port.has_value());
    result.push_back({type, stream.enable, stream.topic});
  }
  return result;
}

// EXPECT_EQ on vectors of rows needs this operator. PrintTo in the same namespace gives readable
// failure output.
bool operator==(const StreamRow& a, const StreamRow& b) {
  return a.type == b.type && a.enable == b.enable && a.topic == b.topic;
}

void PrintTo(const StreamRow& row, std::ostream* out) {
  *out << enum_name(row.type) << (row.enable ? " on " : " off ") << row.topic;
}

// validate turns CAMERA_RGB into CAMERA_RGBD and derives the topic "head_cam" from the name "Head
// Cam". Only the left stream is enabled.
TEST(ZEDCameraConfig, DefaultsGiveTheThreeStereoStreamsUnderTheTopic) {
  ZEDCameraConfig config("Head Cam", SensorType::CAMERA_RGB);
  config.validate();
  EXPECT_EQ(config.type, SensorType::CAMERA_RGBD);
  EXPECT_EQ(config.topic, "head_cam");
  EXPECT_EQ(config.rate_hz, 30.0);
  EXPECT_EQ(rows(config),
            (std::vector<StreamRow>{{StreamType::LEFT_RGB, true, "head_cam/left_rgb"},
                                    {StreamType::RIGHT_RGB, false, "head_cam/right_rgb"},
                                    {StreamType::DEPTH, false, "head_cam/depth"}}));
}

// With an empty name and an empty topic the base is "camera/head". A given topic is used
// unchanged.
TEST(ZEDCameraConfig, BaseTopicOfTheDefaultStreams) {
  const std::vector<std::pair<std::string, std::string>> cases{{"", "camera/head"},
                                                               {"cam/wrist", "cam/wrist"}};
  for (const auto& [topic, base] : cases) {
    ZEDCameraConfig config("", SensorType::CAMERA_RGBD);
    config.topic = topic;
    config.validate();
    EXPECT_EQ(config.streams.find(StreamType::LEFT_RGB)->topic, base + "/left_rgb");
    EXPECT_EQ(config.streams.find(StreamType::RIGHT_RGB)->topic, base + "/right_rgb");
    EXPECT_EQ(config.streams.find(StreamType::DEPTH)->topic, base + "/depth");
  }
}

StreamConfig stream(StreamType type, bool enable, std::string topic) {
  StreamConfig config(type);
  config.enable = enable;
  config.topic = std::move(topic);
  return config;
}

// Caller entries keep their place and their values. Missing defaults are appended in LEFT, RIGHT,
// DEPTH order, and an empty caller topic is not filled in.
TEST(ZEDCameraConfig, CallerEntriesStayFirstAndUntouched) {
  ZEDCameraConfig config("head", SensorType::CAMERA_RGBD);
  config.streams.emplace(StreamType::RGB, stream(StreamType::RGB, true, ""));
  config.streams.emplace(StreamType::LEFT_RGB, stream(StreamType::LEFT_RGB, false, "mine"));
  config.validate();
  std::vector<StreamType> order;
  for (const auto& [type, stream] : config.streams) order.push_back(type);
  EXPECT_EQ(order, (std::vector<StreamType>{StreamType::RGB, StreamType::LEFT_RGB,
                                            StreamType::RIGHT_RGB, StreamType::DEPTH}));
  EXPECT_EQ(*config.streams.find(StreamType::LEFT_RGB),
            stream(StreamType::LEFT_RGB, false, "mine"));
  EXPECT_EQ(config.streams.find(StreamType::RGB)->topic, "");
}

struct ValidationCase {
  std::function<void(ZEDCameraConfig&)> arrange;
  std::string message;  // empty: accepted
};

// Invalid dimensions and a negative rate are both reported ahead of the resolution. NEURAL_PLUS
// and NONE fail here although the camera's depth-mode map accepts them. Inverted depth limits, a
// negative imu_rate and a non-numeric camera_id all pass.
TEST(ZEDCameraConfig, ReportsTheFirstBadValue) {
  const std::vector<ValidationCase> cases{
      {[](auto& c) { c.resolution = "hd1080"; }, "Invalid resolution: hd1080"},
      {[](auto& c) { c.depth_mode = "NEURAL_PLUS"; }, "Invalid depth mode: NEURAL_PLUS"},
      {[](auto& c) { c.depth_mode = "NONE"; }, "Invalid depth mode: NONE"},
      {[](auto& c) { c.resolution = "4K", c.depth_mode = "x"; }, "Invalid resolution: 4K"},
      {[](auto& c) { c.width = 0, c.resolution = "4K"; }, "Invalid dimensions: 0x480"},
      {[](auto& c) { c.rate_hz = -1, c.resolution = "4K"; }, "Invalid rate_hz: -1.0, must be >= 0"},
      {[](auto& c) { c.depth_min = 5.0, c.depth_max = 1.0, c.imu_rate = -3; }, ""},
      {[](auto& c) { c.camera_id = std::string("not a number"); }, ""},
  };
  for (const auto& c : cases) {
    ZEDCameraConfig config("head", SensorType::CAMERA_RGBD);
    c.arrange(config);
    try {
      config.validate();
      EXPECT_EQ(c.message, "");
    } catch (const ValueError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace korvane
