#pragma once
// VideoTrack: the outgoing video of one viewer. Keeps only the newest RGB frame and hands it to
// the viewer's peer connection when that pulls: at once when a newer frame is waiting, otherwise
// as soon as one arrives, and after 1.0 s without one the last frame again, so a viewer keeps
// receiving video while the camera stalls. Each frame pulled carries a presentation timestamp in
// 90 HZ ticks since the track was made, taken when it was pulled.
//
// Made by the signalling server on the WebRTC loop thread; `recv` and `stop` run on that loop
// (the thread-default context of the first pull). `on_new_frame` is for the camera's thread: it
// stores the frame and wakes a waiting pull through the loop. Destruction removes the track's
// pending timer; wake-ups already posted find the track gone and do nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <optional>

#include "korvane/sensors/cameras/rtc_config.hpp"

namespace korvane {

// One RGB frame as a pull hands it out. The pixels are shared and never changed.
struct VideoFrame {
  static constexpr int64_t TIME_BASE_DENOMINATOR = 90000;  // time base 1/90000
  std::shared_ptr<const cv::Mat> rgb;                      // H x W x 3, R, G, B
  int64_t pts = 0;
  int width() const { return rgb->cols; }
  int height() const { return rgb->rows; }
};

// BGR (as cameras deliver it) to a new, continuous RGB frame.
std::shared_ptr<const cv::Mat> to_rgb_frame(const cv::Mat& bgr);

class VideoTrack {
 public:
  using Pull = std::function<void(std::optional<VideoFrame>)>;
  static constexpr std::chrono::milliseconds PULL_TIMEOUT{1000};

  explicit VideoTrack(RTCConfig config);
  ~VideoTrack();
  VideoTrack(const VideoTrack&) = delete;
  VideoTrack& operator=(const VideoTrack&) = delete;

  // Stores `rgb` as the newest frame (nothing: ignored; after stop: ignored). Any thread.
  void on_new_frame(std::shared_ptr<const cv::Mat> rgb);
  // One pull: `done` receives the frame, or nothing when stopped or when no frame ever came
  // within the time-out. Loop thread; one pull at a time.
  void recv(Pull done);
  // Final: wakes a waiting pull, and every later pull gets nothing at once. Loop thread.
  void stop();
  bool is_stopped() const;

 private:
  struct State;
  RTCConfig _config;
  std::shared_ptr<State> _state;
};

}  // namespace korvane
