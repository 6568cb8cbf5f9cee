// ZEDCameraConfig: its validation, which also adds the stereo camera's default streams.

#include <algorithm>
#include <array>
#include <string_view>

#include "korvane/sensors/cameras/zed.hpp"
#include "korvane/utils/errors.hpp"

namespace korvane {
namespace {

// The names validate() accepts for resolution: the same five as the resolution map in
// zed_settings.cpp, matched exactly and with letter case, so "hd720" is rejected.
constexpr std::array<std::string_view, 5> RESOLUTIONS = {"SVGA", "HD720", "HD1080", "HD1200",
                                                         "HD2K"};
// NEURAL is accepted even where the SDK does not offer it; the camera then warns and falls back to
// QUALITY. NONE, NEURAL_LIGHT and NEURAL_PLUS, which the camera's map knows, are rejected here.
constexpr std::array<std::string_view, 4> DEPTH_MODES = {"PERFORMANCE", "QUALITY", "ULTRA",
                                                         "NEURAL"};
constexpr const char* DEFAULT_BASE_TOPIC = "camera/head";

template <std::size_t N>
bool is_one_of(const std::string& value, const std::array<std::string_view, N>& names) {
  return std::ranges::find(names, value) != names.end();
}

// Builds one stream with its topic as the base, a slash and the stream's word; only the enable
// switch differs between the three defaults.
StreamConfig default_stream(StreamType type, bool enable, const std::string& base_topic) {
  StreamConfig stream(type);
  stream.enable = enable;
  stream.topic = base_topic + "/" + stream_word(type);
  return stream;
}

}  // namespace

ZEDCameraConfig::ZEDCameraConfig(std::string name, SensorType type)
    : CameraConfig(std::move(name), type) {}

void ZEDCameraConfig::validate() {
  // The base checks run first, so they see the type the caller gave before it is forced to
  // CAMERA_RGBD.
  CameraConfig::validate();
  type = SensorType::CAMERA_RGBD;
  _setup_default_streams();
  // Runs after the streams are added, so a bad resolution or depth mode throws with the defaults
  // already in place.
  _validate_settings();
}

void ZEDCameraConfig::_setup_default_streams() {
  // An empty configured topic puts every default stream under DEFAULT_BASE_TOPIC.
  const std::string base = topic.empty() ? DEFAULT_BASE_TOPIC : topic;
  streams.emplace(StreamType::LEFT_RGB, default_stream(StreamType::LEFT_RGB, true, base));
  streams.emplace(StreamType::RIGHT_RGB, default_stream(StreamType::RIGHT_RGB, false, base));
  streams.emplace(StreamType::DEPTH, default_stream(StreamType::DEPTH, false, base));
}

void ZEDCameraConfig::_validate_settings() const {
  if (!is_one_of(resolution, RESOLUTIONS)) throw ValueError("Invalid resolution: " + resolution);
  if (!is_one_of(depth_mode, DEPTH_MODES)) throw ValueError("Invalid depth mode: " + depth_mode);
}

}  // namespace korvane
