// RTCPublisher in a build without the WebRTC stack: it never starts, and says so.
#include <utility>

#include "korvane/sensors/cameras/rtc_publisher.hpp"
#include "korvane/utils/log.hpp"

namespace korvane {

struct RTCPublisher::Loop {};

RTCPublisher::RTCPublisher(RTCConfig config) : _config(std::move(config)) {}

RTCPublisher::~RTCPublisher() = default;

void RTCPublisher::start() {
  if (!webrtc_available()) {
    log::warning("Cannot start RTC publisher: WebRTC stack is not installed");
  }
}

void RTCPublisher::stop() {}

void RTCPublisher::send_frame(const cv::Mat& /*frame*/) {}

int RTCPublisher::get_client_count() const { return 0; }

bool RTCPublisher::is_running() const { return false; }

}  // namespace korvane
