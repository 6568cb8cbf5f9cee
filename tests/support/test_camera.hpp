#pragma once
// TestCamera: a camera driver without a device, for tests and benchmarks. Its publishing loop
// draws each enabled stream's frame at the configured size and rate: a coloured pattern that
// moves one step per frame for the colour streams, a depth ramp (metres, 32-bit float) for DEPTH,
// a grey ramp for INFRARED and a point grid for POINT_CLOUD, and hands it to the framework as the
// drivers do. Everything else is the framework's own: the real bus and WebRTC publishers.
//
// Made as a std::shared_ptr like every sensor. Lifecycle calls on one owner thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "korvane/sensors/cameras/camera_info_mixin.hpp"

namespace korvane::testing {

class TestCamera : public CameraInfoMixin {
 public:
  using PublisherFactory = std::function<std::shared_ptr<StreamVideoPublisher>(const RTCConfig&)>;

  explicit TestCamera(std::shared_ptr<CameraConfig> config);

  // The framework's initialize, then the camera info service (as every driver does).
  bool initialize(bool create_publisher = true) override;
  // The camera info service first, then the framework's stop.
  void stop() override;

  // The frame the source draws for `stream_type` at `index`.
  cv::Mat draw_frame(StreamType stream_type, std::int64_t index) const;

  // What the framework set up, for tests to look at.
  std::vector<std::pair<StreamType, std::string>> bus_topics() const;
  std::vector<StreamType> rtc_streams() const { return _rtc_streams(); }
  std::vector<std::pair<StreamType, std::string>> stream_info_services() const;
  bool has_camera_info_service() const { return _camera_info_service != nullptr; }

  // Publishes one frame through the framework on the caller's thread, as a driver's loop does.
  void publish(StreamType stream_type, const cv::Mat& frame) {
    _publish_stream(stream_type, frame);
  }
  quilnet::Bytes serialize(StreamType stream_type, const cv::Mat& frame) {
    return _serialize_stream_data(stream_type, frame);
  }
  std::optional<StreamType> main_stream() const { return _get_main_stream(); }
  static std::string local_ip() { return _get_local_ip(); }

  // Replaces the WebRTC publishers the framework makes (set before initialize).
  void set_publisher_factory(PublisherFactory factory) { _publisher_factory = std::move(factory); }
  // A fixed frame timestamp in place of the wall clock.
  void set_timestamp(std::int64_t nanoseconds) { _fixed_timestamp = nanoseconds; }

 protected:
  void _initialize_hardware() override {}
  std::any _read_data() override { return {}; }
  quilnet::Bytes _serialize_data(const std::any&) override { return {}; }
  void _publish_loop() override;
  std::optional<cv::Mat> _get_stream_frame(StreamType stream_type) override;
  std::int64_t _get_stream_timestamp(StreamType stream_type) override;
  std::shared_ptr<StreamVideoPublisher> _make_rtc_publisher(const RTCConfig& config) override;

 private:
  std::atomic<std::int64_t> _frame_index{0};
  PublisherFactory _publisher_factory;
  std::optional<std::int64_t> _fixed_timestamp;
};

}  // namespace korvane::testing
