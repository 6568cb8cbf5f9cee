#pragma once
// The camera framework: BaseCamera, the abstract camera that every camera driver builds on, beside
// the camera records (camera_config.hpp). A camera keeps, per configured stream, a bus publisher
// (publish modes ZENOH and BOTH), a WebRTC publisher with a stream info query service (RTC and
// BOTH, streams with a WebRTC port) and a list of frame callbacks; a driver hands each frame of a
// stream to _publish_stream, which passes it on to those three, in that order.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "korvane/core/base.hpp"
#include "korvane/sensors/cameras/camera_config.hpp"
#include "korvane/sensors/cameras/rtc_config.hpp"
#include "korvane/sensors/cameras/stream_video_publisher.hpp"
#include "quilnet/bytes.hpp"

namespace quilnet {
class Publisher;
class Service;
}  // namespace quilnet

namespace korvane {

// A frame callback. The frame is only lent for the call: it must not be written to, and a callback
// that keeps it keeps a read-only view (drivers never write into a handed-over frame again).
using FrameCallbackFunction = std::function<void(const cv::Mat& frame)>;
// Callbacks are told apart by identity: register and remove the same FrameCallback object.
using FrameCallback = std::shared_ptr<const FrameCallbackFunction>;

FrameCallback make_frame_callback(FrameCallbackFunction function);

// The abstract camera.
//
// Made as a std::shared_ptr, like every sensor, from a validated CameraConfig (held, not copied).
// Drivers implement _initialize_hardware, _read_data, _serialize_data and _get_stream_frame, and
// usually replace _publish_loop with one that calls _publish_stream per frame.
//
// Threads: the lifecycle operations (initialize, start, stop, shutdown) are for one owner thread.
// _publish_stream runs on the publishing thread. add_frame_callback and remove_frame_callback may
// be called from any thread but from inside a frame callback of the same camera. The stream info
// handlers run on the bus's thread and read only values fixed when they were made.
class BaseCamera : public BaseSensor {
 public:
  explicit BaseCamera(std::shared_ptr<CameraConfig> config);
  ~BaseCamera() override;

  // The sensor core's initialize without a sensor-topic publisher (whatever `create_publisher`
  // says: a camera publishes per stream), then the bus publishers (ZENOH, BOTH), then the WebRTC
  // publishers with their stream info services (RTC, BOTH). Errors propagate.
  bool initialize(bool create_publisher = true) override;
  void start() override;
  // Stops the WebRTC publishers and shuts the stream info services down (each failure logged, the
  // next one handled), then the sensor core's stop. Idempotent.
  void stop() override;
  // Stops and forgets the WebRTC publishers, then the sensor core's shutdown.
  void shutdown() override;

  // Appends `callback` to the stream's list (no duplicate check: added twice, called twice).
  // RuntimeError when called from inside a frame callback of this camera.
  void add_frame_callback(StreamType stream_type, FrameCallback callback);
  // Removes the first registration of `callback`. ValueError when the stream has a list that does
  // not hold it; nothing when the stream has no list. Waits while a frame's callbacks run.
  // RuntimeError when called from inside a frame callback of this camera.
  void remove_frame_callback(StreamType stream_type, const FrameCallback& callback);

  const std::shared_ptr<CameraConfig>& camera_config() const { return _camera_config; }

  static constexpr double DEFAULT_MIN_DEPTH = 0.1;
  static constexpr double DEFAULT_MAX_DEPTH = 10.0;

 protected:
  void _setup_zenoh_publishers();
  // One started WebRTC publisher per enabled stream with a port, each with its stream info
  // service. A publisher whose signalling server did not come up is logged and dropped: it gets
  // no service, so no viewer is sent to its port.
  void _setup_rtc_publishers();
  // Registers the stream info service on the stream's own topic followed by "/info"; a failure is
  // logged and the stream goes on without it.
  void _setup_rtc_info_responder(StreamType stream_type, const StreamConfig& stream_config,
                                 const RTCConfig& rtc_config);
  // The outbound address probe: the local IPv4 address that routes to the public internet, or
  // "127.0.0.1" when there is none. Runs anew on every call.
  static std::string _get_local_ip();

  // The newest frame of the stream, or nothing. Not called by the framework.
  virtual std::optional<cv::Mat> _get_stream_frame(StreamType stream_type) = 0;

  // Publishes one frame of a stream: bus (when the stream has a bus publisher), then WebRTC (when
  // it has a running WebRTC publisher), then the stream's frame callbacks under _callback_lock.
  // Catches nothing. `data` is shared with every consumer for this pass without a copy: the driver
  // hands over a buffer it will not write to again (read each frame into a new cv::Mat).
  void _publish_stream(StreamType stream_type, const cv::Mat& data);
  // The bytes of one frame on the bus: a camera frame message for the colour streams, a depth
  // frame message for DEPTH, a bare array otherwise.
  quilnet::Bytes _serialize_stream_data(StreamType stream_type, const cv::Mat& data);
  // Nanoseconds since the Unix epoch of the stream's current frame: the wall clock by default;
  // drivers whose device stamps frames return that stamp.
  virtual std::int64_t _get_stream_timestamp(StreamType stream_type);

  // Makes the WebRTC publisher of one stream (an RTCPublisher); not started.
  virtual std::shared_ptr<StreamVideoPublisher> _make_rtc_publisher(const RTCConfig& config);

  // The streams whose WebRTC publisher came up, in stream order.
  std::vector<StreamType> _rtc_streams() const;
  // The stream's WebRTC publisher, or nullptr; safe against shutdown emptying the map.
  std::shared_ptr<StreamVideoPublisher> _rtc_publisher(StreamType stream_type) const;

  std::shared_ptr<CameraConfig> _camera_config;  // the same object as _config
  // Filled by initialize before the publishing thread exists; read without a lock afterwards.
  StreamMap<std::shared_ptr<quilnet::Publisher>> _zenoh_publishers;
  // Owner thread only.
  StreamMap<std::shared_ptr<quilnet::Service>> _rtc_info_services;

 private:
  void _stop_rtc_publishers();
  void _shutdown_rtc_info_services();
  void _call_frame_callbacks(StreamType stream_type, const cv::Mat& data);
  void _refuse_from_callback(const char* operation) const;

  mutable std::mutex _rtc_mutex;  // guards the map only, held for a lookup or the emptying
  StreamMap<std::shared_ptr<StreamVideoPublisher>> _rtc_publishers;

  std::mutex _callback_lock;  // guards _frame_callbacks; held while a frame's callbacks run
  StreamMap<std::vector<FrameCallback>> _frame_callbacks;
  // The thread running frame callbacks, so that a re-entrant registration fails instead of
  // deadlocking on _callback_lock.
  std::atomic<std::thread::id> _callback_thread{};
};

}  // namespace korvane
