/*
 * Adapts RTCPublisher to the StreamVideoPublisher interface. RTCStreamPublisher forwards start,
 * stop, send_frame and is_running unchanged to the RTCPublisher it owns, and
 * make_rtc_stream_publisher builds it behind a shared pointer, so callers see only the interface.
 */
#include "korvane/sensors/cameras/stream_video_publisher.hpp"

#include "korvane/sensors/cameras/rtc_publisher.hpp"

namespace korvane {
namespace {

class RTCStreamPublisher final : public StreamVideoPublisher {
 public:
  explicit RTCStreamPublisher(const RTCConfig& config) : _publisher(config) {}
  void start() override { _publisher.start(); }
  void stop() override { _publisher.stop(); }
  void send_frame(const cv::Mat& frame) override { _publisher.send_frame(frame); }
  bool is_running() const override { return _publisher.is_running(); }

 private:
  RTCPublisher _publisher;
};

}  // namespace

std::shared_ptr<StreamVideoPublisher> make_rtc_stream_publisher(const RTCConfig& config) {
  return std::make_shared<RTCStreamPublisher>(config);
}

}  // namespace korvane
