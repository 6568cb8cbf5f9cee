#pragma once
// How a camera describes itself: where it publishes (PublishMode), the kinds of stream it can
// deliver (StreamType), the settings of one stream (StreamConfig) and the configuration record of
// a whole camera (CameraConfig), which every camera driver's record extends.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "korvane/core/base.hpp"
#include "korvane/utils/text.hpp"

namespace korvane {

// Where a camera offers the frames of its streams.
enum class PublishMode {
  ZENOH = 1,  // the message bus only
  RTC,        // WebRTC viewers only
  BOTH,       // the message bus and WebRTC viewers
  NONE,       // neither
};

template <>
struct EnumTraits<PublishMode> {
  static constexpr std::string_view type_name = "PublishMode";
  static constexpr std::array<std::string_view, 4> names = {"ZENOH", "RTC", "BOTH", "NONE"};
};

// Bus publishers are made in ZENOH and BOTH, WebRTC publishers in RTC and BOTH.
constexpr bool publishes_on_bus(PublishMode mode) {
  return mode == PublishMode::ZENOH || mode == PublishMode::BOTH;
}
constexpr bool publishes_rtc(PublishMode mode) {
  return mode == PublishMode::RTC || mode == PublishMode::BOTH;
}

enum class StreamType {
  RGB = 1,
  DEPTH,
  LEFT_RGB,
  RIGHT_RGB,
  INFRARED,
  POINT_CLOUD,
};

template <>
struct EnumTraits<StreamType> {
  static constexpr std::string_view type_name = "StreamType";
  static constexpr std::array<std::string_view, 6> names = {"RGB",       "DEPTH",    "LEFT_RGB",
                                                            "RIGHT_RGB", "INFRARED", "POINT_CLOUD"};
};

// The stream's word in topics and reply keys: "rgb", "left_rgb", "point_cloud"...
std::string stream_word(StreamType type);

// A map keyed by stream kind that keeps insertion order: every walk over a camera's streams
// (publishers, services, replies) follows the order in which the streams were configured.
template <class T>
class StreamMap {
 public:
  using Entry = std::pair<StreamType, T>;

  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool contains(StreamType type) const { return find(type) != nullptr; }

  // The entry's value, or nullptr.
  const T* find(StreamType type) const {
    for (const auto& [key, value] : entries_) {
      if (key == type) return &value;
    }
    return nullptr;
  }
  T* find(StreamType type) {
    return const_cast<T*>(static_cast<const StreamMap&>(*this).find(type));
  }
  // Replaces the value in place (keeping its position) or appends a new entry.
  T& insert_or_assign(StreamType type, T value) {
    if (T* existing = find(type)) return *existing = std::move(value);
    return entries_.emplace_back(type, std::move(value)).second;
  }
  // Appends an entry unless the kind is present already; true when it was added.
  bool emplace(StreamType type, T value) {
    if (contains(type)) return false;
    entries_.emplace_back(type, std::move(value));
    return true;
  }
  void clear() { entries_.clear(); }

  bool operator==(const StreamMap&) const = default;

 private:
  std::vector<Entry> entries_;
};

// The settings of one stream. Not validated.
struct StreamConfig {
  StreamType stream_type;
  bool enable = true;
  std::string topic;                // empty: the camera derives one for its bus publisher
  std::optional<int> rtc_port;      // WebRTC signalling port; unset or 0: no WebRTC
  int jpeg_quality = 90;
  std::optional<double> fps_override;  // kept as configured; nothing reads it

  bool operator==(const StreamConfig&) const = default;
};

// A stream is offered as WebRTC video when it is enabled and has a non-zero port.
bool has_rtc_port(const StreamConfig& stream);

// Which device a driver opens: an index or a path, kept as given ("1" stays text).
using DeviceId = std::variant<int, std::string>;

// The range that travels with a depth frame message as the writer's description of its values.
struct DepthRange {
  double min_depth = 0.1;
  double max_depth = 10.0;
};

// The configuration of every camera: the nine SensorConfig fields, then width, height, fps,
// publish_mode, streams and device_id. Made like every record: construct it with name and type,
// assign fields, validate() once.
struct CameraConfig : SensorConfig {
  CameraConfig(std::string name, SensorType type) : SensorConfig(std::move(name), type) {}

  int width = 640;
  int height = 480;
  double fps = 30.0;  // also rate_hz when that is 0
  PublishMode publish_mode = PublishMode::ZENOH;
  StreamMap<StreamConfig> streams;
  DeviceId device_id = 0;

  // The SensorConfig checks, then ValueError "Invalid dimensions: <w>x<h>" unless both are
  // positive, then rate_hz 0 takes fps.
  void validate() override;

  // The range a depth stream's frames are described by; records without one of their own (every
  // record but the stereo camera's) have none, and the frames go out with DepthRange{}.
  virtual std::optional<DepthRange> depth_range() const { return std::nullopt; }
};

}  // namespace korvane
