/*
 * Runs TestCamera without a device. The publish loop runs at `fps` when positive, otherwise
 * without pause. On each pass it draws a new frame for every enabled stream from a shared frame
 * counter and hands it to the framework. Single-frame requests draw from the counter's current
 * value. Timestamps and WebRTC publishers come from the framework unless a fixed timestamp or a
 * factory was set. `initialize` and `stop` bracket the camera info service around the framework's
 * own calls.
 */
#include "tests/support/test_camera.hpp"

#include <opencv2/core.hpp>

#include "korvane/utils/log.hpp"
#include "quilnet/node.hpp"
#include "quilnet/utils.hpp"

namespace korvane::testing {

TestCamera::TestCamera(std::shared_ptr<CameraConfig> config) : CameraInfoMixin(std::move(config)) {}

bool TestCamera::initialize(bool create_publisher) {
  if (!CameraInfoMixin::initialize(create_publisher)) return false;
  setup_camera_info_service();
  return true;
}

void TestCamera::stop() {
  shutdown_camera_info_service();
  CameraInfoMixin::stop();
}

cv::Mat TestCamera::draw_frame(StreamType stream_type, std::int64_t index) const {
  const int width = _camera_config->width;
  const int height = _camera_config->height;
  // The pattern wraps every 256 frames: frame 300 shifts by 44.
  const int shift = static_cast<int>(index % 256);
  switch (stream_type) {
    case StreamType::RGB:
    case StreamType::LEFT_RGB:
    case StreamType::RIGHT_RGB: {
      cv::Mat frame(height, width, CV_8UC3);
      for (int y = 0; y < height; ++y) {
        auto* row = frame.ptr<cv::Vec3b>(y);
        for (int x = 0; x < width; ++x) {
          // The first channel moves one column per frame, the second follows the row, the third
          // follows x+y plus twice the shift; `& 0xff` wraps each to a byte.
          row[x] = cv::Vec3b(static_cast<uchar>((x + shift) & 0xff), static_cast<uchar>(y & 0xff),
                             static_cast<uchar>((x + y + 2 * shift) & 0xff));
        }
      }
      return frame;
    }
    case StreamType::DEPTH: {
      cv::Mat frame(height, width, CV_32FC1);
      for (int y = 0; y < height; ++y) {
        // Depth is constant along a row, from 0.5 at the top to 9.5 at the bottom: with height 48,
        // row 47 gives 0.5 + 9.0·47/47 = 9.5. `std::max` avoids dividing by zero when height is 1.
        frame.row(y).setTo(0.5 + 9.0 * y / std::max(1, height - 1));
      }
      return frame;
    }
    case StreamType::INFRARED: {
      cv::Mat frame(height, width, CV_8UC1);
      for (int x = 0; x < width; ++x) frame.col(x).setTo((x + shift) & 0xff);
      return frame;
    }
    case StreamType::POINT_CLOUD:
      // Every point is the same, with z rising from 1.0 towards 2.0 as the shift grows.
      return cv::Mat(height, width, CV_32FC3, cv::Scalar(0.0, 0.0, 1.0 + shift / 256.0));
  }
  // Reached only for a StreamType value outside the cases above, giving an empty Mat.
  return {};
}

void TestCamera::_publish_loop() {
  log::debug("Test camera loop started for {}", _config->name);
  std::optional<quilnet::RateLimiter> limiter;
  // Without a limiter the loop runs as fast as it can.
  if (_camera_config->fps > 0) limiter.emplace(_camera_config->fps);
  while (_running) {
    if (limiter) limiter->sleep();
    // Post-increment: the first pass draws index 0. The counter is atomic because
    // `_get_stream_frame` reads it from other threads.
    const auto index = _frame_index++;
    for (const auto& [type, stream] : _camera_config->streams) {
      // A new buffer every pass: what was handed over is never written again.
      if (stream.enable) _publish_stream(type, draw_frame(type, index));
    }
    // This is recorded once per pass, not once per stream.
    _record_publish();
  }
  log::debug("Test camera loop ended for {}", _config->name);
}

std::optional<cv::Mat> TestCamera::_get_stream_frame(StreamType stream_type) {
  // The counter already holds the next index the loop will publish, so this draws that frame
  // rather than the last one sent.
  return draw_frame(stream_type, _frame_index.load());
}

std::int64_t TestCamera::_get_stream_timestamp(StreamType stream_type) {
  // A fixed timestamp, once set, applies to every stream.
  return _fixed_timestamp ? *_fixed_timestamp : CameraInfoMixin::_get_stream_timestamp(stream_type);
}

std::shared_ptr<StreamVideoPublisher> TestCamera::_make_rtc_publisher(const RTCConfig& config) {
  // The factory only takes effect if it was set before initialize creates the publishers.
  return _publisher_factory ? _publisher_factory(config)
                            : CameraInfoMixin::_make_rtc_publisher(config);
}

std::vector<std::pair<StreamType, std::string>> TestCamera::bus_topics() const {
  std::vector<std::pair<StreamType, std::string>> topics;
  for (const auto& [type, publisher] : _zenoh_publishers)
    topics.emplace_back(type, publisher->key());
  return topics;
}

std::vector<std::pair<StreamType, std::string>> TestCamera::stream_info_services() const {
  std::vector<std::pair<StreamType, std::string>> services;
  for (const auto& [type, service] : _rtc_info_services)
    services.emplace_back(type, service->key());
  return services;
}

}  // namespace korvane::testing
