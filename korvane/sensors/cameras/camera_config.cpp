#include "korvane/sensors/cameras/camera_config.hpp"

#include <algorithm>
#include <cctype>

#include "korvane/utils/errors.hpp"

namespace korvane {

std::string stream_word(StreamType type) {
  std::string word(enum_name(type));
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return word;
}

bool has_rtc_port(const StreamConfig& stream) {
  return stream.enable && stream.rtc_port.has_value() && *stream.rtc_port != 0;
}

namespace {

void read_stream_field(StreamConfig& stream, const FieldContext& at, const ConfigJson& value) {
  if (at.key == "stream_type") {
    stream.stream_type = FieldReader<StreamType>::read(at, value);
  } else if (at.key == "enable") {
    stream.enable = FieldReader<bool>::read(at, value);
  } else if (at.key == "topic") {
    stream.topic = FieldReader<std::string>::read(at, value);
  } else if (at.key == "rtc_port") {
    stream.rtc_port = FieldReader<std::optional<int>>::read(at, value);
  } else if (at.key == "jpeg_quality") {
    stream.jpeg_quality = FieldReader<int>::read(at, value);
  } else if (at.key == "fps_override") {
    stream.fps_override = FieldReader<std::optional<double>>::read(at, value);
  } else {
    throw TypeError("StreamConfig got an unexpected field '" + std::string(at.key) + "'");
  }
}

}  // namespace

StreamMap<StreamConfig> FieldReader<StreamMap<StreamConfig>>::read(const FieldContext& at,
                                                                   const ConfigJson& value) {
  if (!value.is_object()) at.wrong_kind("a map of streams");
  StreamMap<StreamConfig> streams;
  for (const auto& [kind, fields] : value.items()) {
    const auto type = FieldReader<StreamType>::read(at, ConfigJson(kind));
    if (!fields.is_object()) at.wrong_kind("a map of stream settings");
    StreamConfig stream(type);
    for (const auto& [key, field] : fields.items()) {
      read_stream_field(stream, {"StreamConfig", key}, field);
    }
    streams.insert_or_assign(type, std::move(stream));
  }
  return streams;
}

DeviceId FieldReader<DeviceId>::read(const FieldContext& at, const ConfigJson& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return FieldReader<int>::read(at, value);
  at.wrong_kind("an integer or a text");
}

void CameraConfig::validate() {
  SensorConfig::validate();
  if (width <= 0 || height <= 0) {
    throw ValueError("Invalid dimensions: " + std::to_string(width) + "x" + std::to_string(height));
  }
  if (rate_hz == 0) rate_hz = fps;
}

}  // namespace korvane
