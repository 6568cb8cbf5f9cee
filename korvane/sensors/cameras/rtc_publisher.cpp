/*
 * Runs one camera stream's WebRTC signalling server on a thread of its own, with a private GLib
 * main context. start makes a fresh Loop and publishes it under _loop_mutex. It then launches the
 * thread and polls every 100 ms until the thread marks the loop running or START_TIMEOUT passes.
 * The thread builds and starts the RTCStreamer, then iterates the context until the shutdown flag
 * is set. stop sets that flag, wakes the context and waits up to STOP_TIMEOUT. Other threads reach
 * the streamer only through current_loop and the Loop's own mutex, so they see either the old run
 * or the new one.
 */
#include "korvane/sensors/cameras/rtc_publisher.hpp"

#include <atomic>
#include <exception>
#include <thread>
#include <utility>

#include "korvane/sensors/cameras/glib_support.hpp"
#include "korvane/sensors/cameras/rtc_streamer.hpp"
#include "korvane/utils/log.hpp"

namespace korvane {

// One run of the loop thread, shared between the publisher and that thread: a thread left behind
// by a stop that timed out keeps its own run and never touches a newer one.
struct RTCPublisher::Loop {
  // Each run gets a new main context, so a thread left over from an earlier run never iterates the
  // context of the current one.
  explicit Loop(RTCConfig settings) : config(std::move(settings)), context(g_main_context_new()) {}

  const RTCConfig config;
  const glib::ContextPtr context;
  std::atomic<bool> is_running{false};
  std::atomic<bool> shutdown{false};

  std::shared_ptr<RTCStreamer> streamer() const {
    std::lock_guard lock(mutex);
    return _streamer;
  }
  void set_streamer(std::shared_ptr<RTCStreamer> streamer) {
    std::lock_guard lock(mutex);
    _streamer = std::move(streamer);
  }

 private:
  mutable std::mutex mutex;
  std::shared_ptr<RTCStreamer> _streamer;
};

RTCPublisher::RTCPublisher(RTCConfig config) : _config(std::move(config)) {}

RTCPublisher::~RTCPublisher() { stop(); }

std::shared_ptr<RTCPublisher::Loop> RTCPublisher::current_loop() const {
  std::lock_guard lock(_loop_mutex);
  return _loop;
}

bool RTCPublisher::is_running() const {
  auto loop = current_loop();
  return loop && loop->is_running;
}

int RTCPublisher::get_client_count() const {
  auto loop = current_loop();
  auto streamer = loop ? loop->streamer() : nullptr;
  return streamer ? streamer->get_client_count() : 0;
}

void RTCPublisher::send_frame(const cv::Mat& frame) {
  auto loop = current_loop();
  // Frames sent before start, after stop, or while the streamer is still starting are dropped.
  if (!loop || !loop->is_running) return;
  if (auto streamer = loop->streamer()) streamer->distribute_frame(frame);
}

void RTCPublisher::start() {
  // Calling start on a running publisher does nothing.
  if (is_running()) return;
  if (!webrtc_available()) {
    log::warning("Cannot start RTC publisher: WebRTC stack is not installed");
    return;
  }
  log::info("Starting RTC publisher");
  auto loop = std::make_shared<Loop>(_config);
  {
    std::lock_guard lock(_loop_mutex);
    _loop = loop;
  }
  _thread = OwnedThread("WebRTC-loop", [loop] { _run_loop(*loop); });
  const auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
  while (!loop->is_running && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!loop->is_running) {
    log::error("Failed to start RTC publisher");
    // This calls stop_loop rather than stop, because stop would return at once while is_running is
    // false.
    stop_loop();
  }
}

void RTCPublisher::stop() {
  if (!is_running()) return;
  stop_loop();
}

void RTCPublisher::stop_loop() {
  auto loop = current_loop();
  log::info("Stopping RTC publisher");
  if (loop) {
    loop->shutdown = true;
    g_main_context_wakeup(loop->context.get());
  }
  if (_thread.is_alive()) _thread.join_for(STOP_TIMEOUT);
  // The flag is cleared here as well, because a thread that outlived join_for may not yet have
  // cleared its own.
  if (loop) loop->is_running = false;
  log::info("✅ RTC publisher stopped");
}

void RTCPublisher::_run_loop(Loop& loop) {
  GMainContext* context = loop.context.get();
  g_main_context_push_thread_default(context);
  std::shared_ptr<RTCStreamer> streamer;
  try {
    streamer = std::make_shared<RTCStreamer>(loop.config);
    loop.set_streamer(streamer);
    streamer->start();
    // The flag is set only once the streamer listens, which is what start waits for. If
    // RTCStreamer's constructor or start throws, the flag stays false and start waits out its full
    // timeout.
    loop.is_running = true;
    // Re-checks the flag even if a wake-up were lost.
    const auto poll = glib::add_timer(context, std::chrono::milliseconds(500), [] { return true; });
    while (!loop.shutdown) g_main_context_iteration(context, TRUE);
  } catch (const std::exception& error) {
    log::error("Error in RTC event loop: {}", error.what());
  }
  if (streamer) {
    try {
      streamer->stop();
    } catch (const std::exception& error) {
      log::error("Error in RTC event loop: {}", error.what());
    }
  }
  // Let closes and tear-downs already posted run before the context goes.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  // This is the last step of the thread. A run that failed to start, or one whose stop timed out,
  // ends here as not running.
  loop.is_running = false;
}

}  // namespace korvane
