// The USB RGB camera's configuration record.

#include "korvane/sensors/cameras/rgb.hpp"

namespace korvane {

void RGBCameraConfig::validate() {
  CameraConfig::validate();
  type = SensorType::CAMERA_RGB;
  if (!streams.contains(StreamType::RGB)) {
    StreamConfig rgb(StreamType::RGB);
    rgb.enable = true;
    rgb.topic = topic.empty() ? "camera/rgb" : topic;
    rgb.rtc_port = rtc_port;
    rgb.jpeg_quality = jpeg_quality;
    streams.emplace(StreamType::RGB, std::move(rgb));
  }
}

}  // namespace korvane
