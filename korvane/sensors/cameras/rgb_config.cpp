// The USB RGB camera's configuration record.

#include "korvane/sensors/cameras/rgb.hpp"

namespace korvane {

void RGBCameraConfig::validate() {
  CameraConfig::validate();
  type = SensorType::CAMERA_RGB;
  // This applies only when the streams hold no RGB entry. An entry that is already configured
  // keeps its own topic, port and quality, and this record's values are not copied into it.
  if (!streams.contains(StreamType::RGB)) {
    StreamConfig rgb{.stream_type = StreamType::RGB,
                     .enable = true,
                     .topic = topic.empty() ? "camera/rgb" : topic,
                     .rtc_port = rtc_port,
                     .jpeg_quality = jpeg_quality,
                     .fps_override = std::nullopt};
    streams.emplace(StreamType::RGB, std::move(rgb));
  }
}

}  // namespace korvane
