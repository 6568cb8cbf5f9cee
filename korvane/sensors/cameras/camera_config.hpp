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
#include "korvane/core/config_fields.hpp"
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

  auto begin() const { return _entries.begin(); }
  auto end() const { return _entries.end(); }
  auto begin() { return _entries.begin(); }
  auto end() { return _entries.end(); }
  std::size_t size() const { return _entries.size(); }
  bool empty() const { return _entries.empty(); }
  bool contains(StreamType type) const { return find(type) != nullptr; }

  // The entry's value, or nullptr.
  const T* find(StreamType type) const {
    for (const auto& [key, value] : _entries) {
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
    return _entries.emplace_back(type, std::move(value)).second;
  }
  // Appends an entry unless the kind is present already; true when it was added.
  bool emplace(StreamType type, T value) {
    if (contains(type)) return false;
    _entries.emplace_back(type, std::move(value));
    return true;
  }
  void clear() { _entries.clear(); }

  bool operator==(const StreamMap&) const = default;

 private:
  std::vector<Entry> _entries;
};

// The settings of one stream. Not validated. Made with its kind; the other fields are assigned.
struct StreamConfig {
  explicit StreamConfig(StreamType stream_type) : stream_type(stream_type) {}

  StreamType stream_type;
  bool enable = true;
  std::string topic;            // empty: the camera derives one for its bus publisher
  std::optional<int> rtc_port;  // WebRTC signalling port; unset or 0: no WebRTC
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

// A stream map from a launch record: {"RGB": {"enable": true, "rtc_port": 8765, ...}, ...}, the
// kind by name or qualified ("StreamType.RGB"), each stream's fields by their names; entries keep
// their order.
template <>
struct FieldReader<StreamMap<StreamConfig>> {
  static StreamMap<StreamConfig> read(const FieldContext& at, const ConfigJson& value);
};

// An integer stays an integer and a text stays a text ("1" is the text 1).
template <>
struct FieldReader<DeviceId> {
  static DeviceId read(const FieldContext& at, const ConfigJson& value);
};

// The CameraConfig fields after those of SensorConfig, for records that extend it.
template <class Config>
constexpr auto camera_config_fields() {
  return concat_fields(sensor_config_fields<Config>(),
                       std::array{
                           config_field<Config, &CameraConfig::width>("width"),
                           config_field<Config, &CameraConfig::height>("height"),
                           config_field<Config, &CameraConfig::fps>("fps"),
                           config_field<Config, &CameraConfig::publish_mode>("publish_mode"),
                           config_field<Config, &CameraConfig::streams>("streams"),
                           config_field<Config, &CameraConfig::device_id>("device_id"),
                       });
}

template <>
struct ConfigSchema<CameraConfig> {
  static constexpr std::string_view name = "CameraConfig";
  static constexpr auto fields = camera_config_fields<CameraConfig>();
};

}  // namespace korvane
