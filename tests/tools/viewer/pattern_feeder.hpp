#pragma once
// Feeds an RTCPublisher with a synthetic camera: BGR frames of three vertical bands, red, green
// and blue from left to right (as a viewer must see them), and a white square moving along the
// bottom so that consecutive frames differ. Stops and joins its thread on destruction.

#include <atomic>
#include <chrono>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "korvane/sensors/cameras/rtc_publisher.hpp"
#include "korvane/utils/thread.hpp"

namespace korvane::testing {

inline cv::Mat test_pattern(int width, int height, int index) {
  cv::Mat frame(height, width, CV_8UC3);
  const int band = width / 3;
  frame(cv::Rect(0, 0, band, height)).setTo(cv::Scalar(0, 0, 255));     // red, in BGR
  frame(cv::Rect(band, 0, band, height)).setTo(cv::Scalar(0, 255, 0));  // green
  frame(cv::Rect(2 * band, 0, width - 2 * band, height)).setTo(cv::Scalar(255, 0, 0));  // blue
  const int side = height / 8;
  const int x = (index * 4) % (width - side);
  frame(cv::Rect(x, height - side, side, side)).setTo(cv::Scalar(255, 255, 255));
  return frame;
}

class PatternFeeder {
 public:
  PatternFeeder(RTCPublisher& publisher, int width, int height, int fps)
      : _stop(std::make_shared<std::atomic<bool>>(false)) {
    _thread = OwnedThread("pattern-feeder", [&publisher, width, height, fps, stop = _stop] {
      const auto period = std::chrono::microseconds(1000000 / fps);
      auto next = std::chrono::steady_clock::now();
      for (int index = 0; !*stop; ++index) {
        publisher.send_frame(test_pattern(width, height, index));
        next += period;
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~PatternFeeder() {
    *_stop = true;
    _thread.join_for(std::chrono::seconds(2));
  }
  PatternFeeder(const PatternFeeder&) = delete;
  PatternFeeder& operator=(const PatternFeeder&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> _stop;
  OwnedThread _thread;
};

}  // namespace korvane::testing
