#include "korvane/sensors/cameras/stream_video_publisher.hpp"

#include "korvane/sensors/cameras/rtc_publisher.hpp"

namespace korvane {
namespace {

class RTCStreamPublisher final : public StreamVideoPublisher {
 public:
  explicit RTCStreamPublisher(const RTCConfig& config) : publisher_(config) {}
  void start() override { publisher_.start(); }
  void stop() override { publisher_.stop(); }
  void send_frame(const cv::Mat& frame) override { publisher_.send_frame(frame); }
  bool is_running() const override { return publisher_.is_running(); }

 private:
  RTCPublisher publisher_;
};

}  // namespace

std::shared_ptr<StreamVideoPublisher> make_rtc_stream_publisher(const RTCConfig& config) {
  return std::make_shared<RTCStreamPublisher>(config);
}

}  // namespace korvane
