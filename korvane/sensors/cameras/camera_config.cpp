/*
 * Derives stream words from enum names and adds the camera checks to a record's validation.
 */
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
  // Example: an enabled stream with port 0 gets no WebRTC publisher.
  return stream.enable && stream.rtc_port.has_value() && *stream.rtc_port != 0;
}

void CameraConfig::validate() {
  SensorConfig::validate();
  if (width <= 0 || height <= 0) {
    throw ValueError("Invalid dimensions: " + std::to_string(width) + "x" + std::to_string(height));
  }
  // Example: fps 15 with rate_hz 0 leaves rate_hz 15; a non-zero rate_hz is kept.
  if (rate_hz == 0) rate_hz = fps;
}

}  // namespace korvane
