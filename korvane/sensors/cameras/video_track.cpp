/*
 * Holds the newest camera frame for one viewer and hands it to pulls made on the WebRTC loop. The
 * camera thread stores frames under a mutex and posts at most one wake-up at a time to the loop
 * that the first pull recorded. On the loop, a wake-up either completes the waiting pull or marks
 * an event that the next pull consumes at once. A pull with no event waits on a timer and, when it
 * fires, gets whatever frame is newest. Every delivery stamps the frame with the time elapsed
 * since State was made.
 */
#include "korvane/sensors/cameras/video_track.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "korvane/sensors/cameras/glib_support.hpp"
#include "korvane/utils/errors.hpp"
#include "korvane/utils/log.hpp"

namespace korvane {

std::shared_ptr<const cv::Mat> to_rgb_frame(const cv::Mat& bgr) {
  auto rgb = std::make_shared<cv::Mat>();
  cv::cvtColor(bgr, *rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

// Shared with the wake-ups posted to the loop, which hold it weakly.
struct VideoTrack::State : std::enable_shared_from_this<State> {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start_time = Clock::now();

  // Crosses threads.
  std::mutex frame_mutex;
  std::shared_ptr<const cv::Mat> frame;
  std::atomic<bool> is_stopped{false};
  std::atomic<GMainContext*> loop{nullptr};  // set once by the first pull; ref held below
  glib::ContextPtr loop_ref;
  // True while a wake-up is posted and has not yet run, so a burst of frames posts only one
  // wake-up.
  std::atomic<bool> wake_posted{false};

  // Loop thread only.
  bool event_set = false;
  Pull waiting;
  glib::Source timeout;

  std::shared_ptr<const cv::Mat> newest() {
    std::lock_guard lock(frame_mutex);
    return frame;
  }

  // Before the first pull there is no loop, so nothing is posted; the stored frame still goes out
  // when that pull's timer fires.
  void wake() {
    GMainContext* context = loop.load();
    if (context == nullptr || wake_posted.exchange(true)) return;
    glib::post(context, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        // Cleared before set_event, so a frame stored from here on posts a fresh wake-up.
        self->wake_posted = false;
        self->set_event();
      }
    });
  }

  // With no pull waiting, the event is remembered for the next recv.
  void set_event() {
    if (!waiting) {
      event_set = true;
      return;
    }
    timeout.reset();
    event_set = false;
    deliver(std::exchange(waiting, nullptr));
  }

  void on_timeout() {
    timeout.reset();
    Pull pull = std::exchange(waiting, nullptr);
    if (pull) deliver(std::move(pull));
  }

  void deliver(Pull pull) {
    std::optional<VideoFrame> result;
    // An exception while building the frame is logged, and the pull then gets nothing.
    try {
      if (auto rgb = newest()) {
        // Example: 2.5 s after construction the timestamp is 2.5 * 90000 = 225000.
        const std::chrono::duration<double> elapsed = Clock::now() - start_time;
        result =
            VideoFrame{std::move(rgb),
                       static_cast<int64_t>(elapsed.count() * VideoFrame::TIME_BASE_DENOMINATOR)};
      }
    } catch (const std::exception& error) {
      log::error("Error in video track recv: {}", error.what());
      print_exception("Error in video track recv", std::current_exception());
      result.reset();
    }
    pull(std::move(result));
  }
};

VideoTrack::VideoTrack(RTCConfig config)
    : _config(std::move(config)), _state(std::make_shared<State>()) {}

VideoTrack::~VideoTrack() { _state->timeout.reset(); }

void VideoTrack::on_new_frame(std::shared_ptr<const cv::Mat> rgb) {
  if (_state->is_stopped || !rgb) return;
  {
    std::lock_guard lock(_state->frame_mutex);
    _state->frame = std::move(rgb);
  }
  _state->wake();
}

void VideoTrack::recv(Pull done) {
  State& state = *_state;
  if (state.is_stopped) {
    done(std::nullopt);
    return;
  }
  if (state.loop.load() == nullptr) {
    state.loop_ref.reset(g_main_context_ref_thread_default());
    state.loop = state.loop_ref.get();
  }
  // A frame came since the last delivery, so the pull is answered at once with no timer.
  if (state.event_set) {
    state.event_set = false;
    state.deliver(std::move(done));
    return;
  }
  state.waiting = std::move(done);
  state.timeout = glib::add_timeout(state.loop, PULL_TIMEOUT, [weak = std::weak_ptr(_state)] {
    if (auto self = weak.lock()) self->on_timeout();
  });
}

// A waiting pull is completed through set_event with the newest frame, if there is one; only later
// pulls get nothing.
void VideoTrack::stop() {
  _state->is_stopped = true;
  _state->wake();
}

bool VideoTrack::is_stopped() const { return _state->is_stopped; }

}  // namespace korvane
