#pragma once
// What a camera needs of the live video publisher of one stream, and the one that serves it: an
// RTCPublisher. The camera talks to its WebRTC publishers through this interface only.

#include <memory>

#include <opencv2/core/mat.hpp>

#include "korvane/sensors/cameras/rtc_config.hpp"

namespace korvane {

// Same threading as RTCPublisher: start, stop and destruction on the owner's thread, send_frame on
// the camera's publishing thread, is_running on any thread.
class StreamVideoPublisher {
 public:
  virtual ~StreamVideoPublisher() = default;
  // Returns when the signalling server listens, or after the start time-out; see is_running.
  virtual void start() = 0;
  virtual void stop() = 0;
  // `frame`: H x W x 3 BGR; dropped while not running.
  virtual void send_frame(const cv::Mat& frame) = 0;
  virtual bool is_running() const = 0;
};

// An RTCPublisher with `config`, not started.
std::shared_ptr<StreamVideoPublisher> make_rtc_stream_publisher(const RTCConfig& config);

}  // namespace korvane
