#pragma once
// RTCPublisher: offers one camera stream as live WebRTC video. Owns the WebRTC loop thread: a
// thread with a GLib main loop of its own, on which the stream's RTCStreamer, its viewers' peer
// connections and their video tracks run.
//
// Made with an RTCConfig; opens nothing until `start`. `start`, `stop` and destruction are for
// the owner's thread; `send_frame` for the camera's thread; `get_client_count` and `is_running`
// for any thread. Destruction stops the publisher (its loop thread is abandoned after 2 s if
// still busy; it then only touches state that it shares).

#include <chrono>
#include <memory>
#include <mutex>
#include <opencv2/core/mat.hpp>

#include "korvane/sensors/cameras/rtc_config.hpp"
#include "korvane/utils/thread.hpp"

namespace korvane {

class RTCPublisher {
 public:
  static constexpr std::chrono::seconds START_TIMEOUT{5};
  static constexpr std::chrono::seconds STOP_TIMEOUT{2};

  explicit RTCPublisher(RTCConfig config);
  ~RTCPublisher();
  RTCPublisher(const RTCPublisher&) = delete;
  RTCPublisher& operator=(const RTCPublisher&) = delete;

  // Starts the loop thread and waits up to START_TIMEOUT for the signalling server to listen; the
  // outcome shows in is_running(). Without the WebRTC stack: a warning, nothing started.
  void start();
  // Ends the loop and waits up to STOP_TIMEOUT for its thread.
  void stop();
  // `frame`: H x W x 3 BGR, handed to every viewer while running; ignored otherwise.
  void send_frame(const cv::Mat& frame);
  int get_client_count() const;
  bool is_running() const;

 private:
  struct Loop;
  static void _run_loop(Loop& loop);
  void stop_loop();
  std::shared_ptr<Loop> current_loop() const;

  RTCConfig _config;
  mutable std::mutex _loop_mutex;  // guards the pointer only; the camera's thread reads it
  std::shared_ptr<Loop> _loop;
  OwnedThread _thread;
};

}  // namespace korvane
