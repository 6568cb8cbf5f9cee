/*
 * Builds and tears down a camera's per-stream outputs and fans each frame out to them. initialize
 * walks the configured streams in their stored order, making bus publishers first and then WebRTC
 * publishers with their info services; stop and shutdown undo the WebRTC side before handing on to
 * the sensor core. The WebRTC map is locked only for a lookup, copy or swap, so starting,
 * stopping, destroying and sending all happen outside _rtc_mutex. Frame callbacks run under
 * _callback_lock with the running thread's id recorded, so registration calls from inside a
 * callback fail instead of blocking.
 */
#include "korvane/sensors/cameras/base.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <span>
#include <utility>

#include "korvane/utils/errors.hpp"
#include "korvane/utils/log.hpp"
#include "quilnet/node.hpp"
#include "quilnet/serialization.hpp"

namespace korvane {
namespace {

namespace serialization = quilnet::serialization;

// Used for a colour frame whose stream kind has no entry in the stream map.
constexpr int DEFAULT_JPEG_QUALITY = 90;
constexpr const char* DEFAULT_BASE_TOPIC = "camera";

// These three kinds go out as JPEG camera frame messages; every other kind is serialized as depth
// or as a bare array.
bool is_colour(StreamType type) {
  return type == StreamType::RGB || type == StreamType::LEFT_RGB || type == StreamType::RIGHT_RGB;
}

// An explicit stream topic wins; otherwise the sensor topic, or "camera" when that is empty, is
// joined with the stream word. Example: sensor topic "front" and LEFT_RGB give "front/left_rgb";
// with both topics empty, RGB gives "camera/rgb".
std::string stream_topic(const StreamConfig& stream, StreamType type,
                         const std::string& sensor_topic) {
  if (!stream.topic.empty()) return stream.topic;
  const std::string base = sensor_topic.empty() ? DEFAULT_BASE_TOPIC : sensor_topic;
  return base + "/" + stream_word(type);
}

// The stream info reply; reads only what it is given, so it may run on the bus's thread at any
// time.
nlohmann::ordered_json stream_info_reply(StreamType type, const std::string& topic, int port,
                                         const std::string& local_ip) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["signaling_url"] = "ws://" + local_ip + ":" + std::to_string(port);
  reply["ice_servers"] = nlohmann::ordered_json::array();
  reply["stream_type"] = enum_name(type);
  reply["topic"] = topic;
  return reply;
}

}  // namespace

// Each call makes a new shared object, so two callbacks built from equal functions are still
// separate registrations.
FrameCallback make_frame_callback(FrameCallbackFunction function) {
  return std::make_shared<const FrameCallbackFunction>(std::move(function));
}

BaseCamera::BaseCamera(std::shared_ptr<CameraConfig> config)
    : BaseSensor(config), _camera_config(std::move(config)) {}

BaseCamera::~BaseCamera() = default;

bool BaseCamera::initialize(bool /*create_publisher*/) {
  // A failing sensor core initialize returns false before any publisher exists.
  if (!BaseSensor::initialize(false)) return false;
  const auto mode = _camera_config->publish_mode;
  if (publishes_on_bus(mode)) _setup_zenoh_publishers();
  if (publishes_rtc(mode)) _setup_rtc_publishers();
  return true;
}

void BaseCamera::_setup_zenoh_publishers() {
  if (!_node) return;
  const auto qos = publisher_qos(*_config);
  for (const auto& [type, stream] : _camera_config->streams) {
    if (!stream.enable) continue;
    const auto topic = stream_topic(stream, type, _config->topic);
    // insert_or_assign keeps one publisher per stream kind; a repeated setup replaces the earlier
    // one in its position.
    _zenoh_publishers.insert_or_assign(type, _node->create_publisher(topic, qos, nullptr));
    log::info("Created Zenoh publisher for {} on topic: {}", enum_name(type), topic);
  }
}

void BaseCamera::_setup_rtc_publishers() {
  if (!_node) return;
  for (const auto& [type, stream] : _camera_config->streams) {
    if (!has_rtc_port(stream)) continue;
    RTCConfig rtc_config;
    rtc_config.signaling_port = *stream.rtc_port;
    auto publisher = _make_rtc_publisher(rtc_config);
    // Started before the check, so is_running tells whether the signalling server actually came
    // up.
    publisher->start();
    if (!publisher->is_running()) {
      // A viewer sent to this port would find nothing of ours there, or another stream's video.
      log::error("WebRTC publisher for {} did not come up on port {}; the stream is not offered",
                 enum_name(type), rtc_config.signaling_port);
      // The failed publisher never enters the map, so neither _publish_stream nor the info replies
      // can reach it.
      publisher->stop();
      continue;
    }
    {
      // This is the same lock that _rtc_publisher, _rtc_streams and shutdown take.
      std::lock_guard lock(_rtc_mutex);
      _rtc_publishers.insert_or_assign(type, publisher);
    }
    log::info("Created WebRTC publisher for {} on port {}", enum_name(type),
              rtc_config.signaling_port);
    _setup_rtc_info_responder(type, stream, rtc_config);
  }
}

void BaseCamera::_setup_rtc_info_responder(StreamType stream_type,
                                           const StreamConfig& stream_config,
                                           const RTCConfig& rtc_config) {
  if (!_node) return;
  const std::string service_name = stream_config.topic + "/info";
  try {
    // The kind, topic and port are captured by value and the camera is not captured at all, so the
    // handler needs nothing from the camera on the bus's thread; only the local address is probed
    // per query.
    auto handler = [stream_type, topic = stream_config.topic,
                    port = rtc_config.signaling_port](const quilnet::Bytes&) {
      try {
        return stream_info_reply(stream_type, topic, port, _get_local_ip());
      } catch (const std::exception& error) {
        log::error("Error handling RTC info query: {}", error.what());
        return nlohmann::ordered_json::object();
      }
    };
    _rtc_info_services.insert_or_assign(
        stream_type, _node->create_service(service_name, handler, &serialization::serialize_json));
    log::debug("Set up RTC info responder for: {}", service_name);
  } catch (const std::exception& error) {
    log::error("Failed to set up RTC info responder for {}: {}", service_name, error.what());
  }
}

std::string BaseCamera::_get_local_ip() {
  const auto address = get_local_ip(PUBLIC_PROBE_ADDRESS);
  return address == "localhost" ? "127.0.0.1" : address;
}

std::shared_ptr<StreamVideoPublisher> BaseCamera::_make_rtc_publisher(const RTCConfig& config) {
  return make_rtc_stream_publisher(config);
}

std::vector<StreamType> BaseCamera::_rtc_streams() const {
  std::lock_guard lock(_rtc_mutex);
  std::vector<StreamType> streams;
  for (const auto& entry : _rtc_publishers) streams.push_back(entry.first);
  return streams;
}

std::shared_ptr<StreamVideoPublisher> BaseCamera::_rtc_publisher(StreamType stream_type) const {
  std::lock_guard lock(_rtc_mutex);
  // A shared_ptr copy is returned, so the publishing thread keeps its publisher alive even if
  // shutdown empties the map meanwhile.
  const auto* publisher = _rtc_publishers.find(stream_type);
  return publisher != nullptr ? *publisher : nullptr;
}

void BaseCamera::start() { BaseSensor::start(); }

void BaseCamera::stop() {
  _stop_rtc_publishers();
  // Services are cleared after being shut down, so a second stop finds none.
  _shutdown_rtc_info_services();
  BaseSensor::stop();
}

void BaseCamera::shutdown() {
  // Stops the publishers again whether or not stop ran; the map is then swapped out under the lock
  // and released after it is dropped, so publisher destruction never happens while _rtc_mutex is
  // held.
  _stop_rtc_publishers();
  StreamMap<std::shared_ptr<StreamVideoPublisher>> forgotten;
  {
    std::lock_guard lock(_rtc_mutex);
    std::swap(forgotten, _rtc_publishers);
  }
  forgotten.clear();
  BaseSensor::shutdown();
}

void BaseCamera::_stop_rtc_publishers() {
  StreamMap<std::shared_ptr<StreamVideoPublisher>> publishers;
  {
    std::lock_guard lock(_rtc_mutex);
    // The map is copied under the lock and stopped outside it, so a slow or throwing stop never
    // blocks _rtc_publisher.
    publishers = _rtc_publishers;
  }
  for (const auto& [type, publisher] : publishers) {
    try {
      // A throwing publisher is logged, and the rest are still stopped.
      publisher->stop();
    } catch (const std::exception& error) {
      log::error("Error stopping RTC publisher: {}", error.what());
    }
  }
}

void BaseCamera::_shutdown_rtc_info_services() {
  for (const auto& [type, service] : _rtc_info_services) {
    try {
      service->shutdown();
    } catch (const std::exception& error) {
      log::error("Error shutting down RTC info service: {}", error.what());
    }
  }
  // Cleared even when some services failed to shut down.
  _rtc_info_services.clear();
}

void BaseCamera::_publish_stream(StreamType stream_type, const cv::Mat& data) {
  if (const auto* publisher = _zenoh_publishers.find(stream_type)) {
    const quilnet::Bytes message = _serialize_stream_data(stream_type, data);
    // A serialization that yields no bytes is not published.
    if (!message.empty()) (*publisher)->publish(std::span<const std::uint8_t>(message));
  }
  if (const auto rtc = _rtc_publisher(stream_type)) rtc->send_frame(data);
  // Callbacks run even for a stream with neither publisher.
  _call_frame_callbacks(stream_type, data);
}

quilnet::Bytes BaseCamera::_serialize_stream_data(StreamType stream_type, const cv::Mat& data) {
  if (is_colour(stream_type)) {
    const auto* settings = _camera_config->streams.find(stream_type);
    const int quality = settings != nullptr ? settings->jpeg_quality : DEFAULT_JPEG_QUALITY;
    const auto timestamp = _get_stream_timestamp(stream_type);
    return serialization::serialize_image({data, timestamp}, quality, "bgr");
  }
  if (stream_type == StreamType::DEPTH) {
    const auto timestamp = _get_stream_timestamp(stream_type);
    // Example: a record without a depth range of its own sends min 0.1 and max 10.0 with every
    // depth frame.
    const auto range =
        _camera_config->depth_range().value_or(DepthRange{DEFAULT_MIN_DEPTH, DEFAULT_MAX_DEPTH});
    return serialization::serialize_depth({data, timestamp}, range.min_depth, range.max_depth);
  }
  // INFRARED and POINT_CLOUD end here and carry no timestamp.
  return serialization::serialize_array(data);
}

std::int64_t BaseCamera::_get_stream_timestamp(StreamType /*stream_type*/) {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

void BaseCamera::add_frame_callback(StreamType stream_type, FrameCallback callback) {
  // Checked before taking _callback_lock: the callback thread already holds it, so locking first
  // would deadlock.
  _refuse_from_callback("add_frame_callback");
  // Rejects both a null pointer and a pointer to an empty std::function.
  if (!callback || !*callback) throw ValueError("A frame callback must be callable");
  std::lock_guard lock(_callback_lock);
  auto* callbacks = _frame_callbacks.find(stream_type);
  if (callbacks == nullptr) callbacks = &_frame_callbacks.insert_or_assign(stream_type, {});
  callbacks->push_back(std::move(callback));
}

void BaseCamera::remove_frame_callback(StreamType stream_type, const FrameCallback& callback) {
  _refuse_from_callback("remove_frame_callback");
  std::lock_guard lock(_callback_lock);
  auto* callbacks = _frame_callbacks.find(stream_type);
  if (callbacks == nullptr) return;
  // shared_ptr equality compares the pointed-to object, so only the very object registered
  // matches, and only its first occurrence is erased.
  const auto found = std::find(callbacks->begin(), callbacks->end(), callback);
  if (found == callbacks->end()) {
    throw ValueError("Frame callback is not registered for stream " +
                     std::string(enum_name(stream_type)));
  }
  callbacks->erase(found);
}

void BaseCamera::_refuse_from_callback(const char* operation) const {
  // Only the thread running the callbacks can see its own id here, and it holds _callback_lock.
  if (_callback_thread.load() == std::this_thread::get_id()) {
    throw RuntimeError(std::string(operation) +
                       " cannot be called from inside a frame callback of the same camera");
  }
}

void BaseCamera::_call_frame_callbacks(StreamType stream_type, const cv::Mat& data) {
  // Held for the whole loop, so add and remove calls on other threads wait until this frame's
  // callbacks finish.
  std::lock_guard lock(_callback_lock);
  const auto* callbacks = _frame_callbacks.find(stream_type);
  if (callbacks == nullptr) return;
  _callback_thread = std::this_thread::get_id();
  // Resets the id when the function leaves, also when a callback throws; the exception then
  // reaches _publish_stream's caller with the lock released.
  struct ClearOnExit {
    std::atomic<std::thread::id>& thread;
    ~ClearOnExit() { thread = std::thread::id{}; }
  } clear_on_exit{_callback_thread};
  for (const auto& callback : *callbacks) (*callback)(data);
}

}  // namespace korvane
