/*
 * Answers camera info queries on the bus and builds the reply. The service handler holds only a
 * weak reference and locks it per query, turning any error into a reply with an "error" entry.
 * get_camera_info layers the driver's data, the running and status flags, the WebRTC stream
 * entries and the counters into one ordered object. A stream is listed under WebRTC only when its
 * config offers a port and BaseCamera reports its publisher as live.
 */
#include "korvane/sensors/cameras/camera_info_mixin.hpp"

#include <algorithm>
#include <exception>

#include "korvane/utils/errors.hpp"
#include "korvane/utils/log.hpp"
#include "quilnet/node.hpp"
#include "quilnet/serialization.hpp"

namespace korvane {

CameraInfoMixin::~CameraInfoMixin() = default;

void CameraInfoMixin::setup_camera_info_service() {
  if (!_node) return;
  const std::string service_name = _config->topic + "/info";
  // The handler holds the camera only while it answers: a camera being destroyed is not touched.
  std::weak_ptr<BaseSensor> weak_camera = weak_from_this();
  auto handler = [weak_camera](const quilnet::Bytes&) {
    try {
      const auto camera = weak_camera.lock();
      if (!camera) throw RuntimeError("The camera no longer exists");
      // The cast from BaseSensor holds because the weak pointer was taken from this object, which
      // is a CameraInfoMixin.
      return static_cast<CameraInfoMixin&>(*camera).get_camera_info();
    } catch (const std::exception& error) {
      log::error("Error handling camera info query: {}", error.what());
      // Example: a camera that no longer exists answers {"error": "The camera no longer exists"}.
      nlohmann::ordered_json reply = nlohmann::ordered_json::object();
      reply["error"] = error.what();
      return reply;
    }
  };
  try {
    // A failed registration leaves _camera_info_service empty, so a later
    // shutdown_camera_info_service does nothing.
    _camera_info_service = _node->create_service(service_name, std::move(handler),
                                                 &quilnet::serialization::serialize_json);
    log::debug("Set up camera info service at: {}", service_name);
  } catch (const std::exception& error) {
    log::error("Failed to set up camera info service: {}", error.what());
  }
}

void CameraInfoMixin::shutdown_camera_info_service() {
  if (!_camera_info_service) return;
  try {
    _camera_info_service->shutdown();
  } catch (const std::exception& error) {
    log::error("Error shutting down camera info service: {}", error.what());
  }
  // Forgotten even when shutdown threw, so the service is never shut down twice.
  _camera_info_service.reset();
}

nlohmann::ordered_json CameraInfoMixin::get_camera_info() {
  nlohmann::ordered_json info = _get_camera_info_data();
  // Written after the driver's data, so a driver entry under "name", "status", "publish_mode",
  // "rtc" or "statistics" is overwritten.
  info["name"] = _config->name;
  // A publishing loop that died leaves the flag set; such a camera is not running.
  const bool running = _running.load() && _status.load() != SensorStatus::ERROR;
  info["status"] = running ? "running" : "stopped";
  info["publish_mode"] = enum_name(_camera_config->publish_mode);
  if (publishes_rtc(_camera_config->publish_mode)) {
    if (auto rtc = _get_rtc_info()) info["rtc"] = std::move(*rtc);
  }
  nlohmann::ordered_json statistics = nlohmann::ordered_json::object();
  // Each counter is loaded on its own, not read together as one pair.
  statistics["frames_published"] = _publish_count.load();
  statistics["last_publish_time"] = _last_publish_time.load();
  info["statistics"] = std::move(statistics);
  return info;
}

std::optional<nlohmann::ordered_json> CameraInfoMixin::_get_rtc_info() const {
  const auto local_ip = _get_local_ip();
  // Only the streams whose publisher came up: a viewer is never sent to a port where nothing of
  // ours listens.
  const auto live = _rtc_streams();
  nlohmann::ordered_json streams = nlohmann::ordered_json::object();
  for (const auto& [type, stream] : _camera_config->streams) {
    // Example: ports 8765 (publisher up) and 8766 (publisher failed) yield one entry, under the
    // first stream's word; a topic left empty in the config is reported empty.
    if (!has_rtc_port(stream) || std::find(live.begin(), live.end(), type) == live.end()) continue;
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["signaling_url"] = "ws://" + local_ip + ":" + std::to_string(*stream.rtc_port);
    entry["port"] = *stream.rtc_port;
    entry["topic"] = stream.topic;
    streams[stream_word(type)] = std::move(entry);
  }
  // With no live stream the reply gets no "rtc" key at all, rather than an empty one.
  if (streams.empty()) return std::nullopt;
  nlohmann::ordered_json rtc = nlohmann::ordered_json::object();
  rtc["streams"] = std::move(streams);
  rtc["ice_servers"] = nlohmann::ordered_json::array();
  return rtc;
}

std::optional<StreamType> CameraInfoMixin::_get_main_stream() const {
  for (const auto& [type, stream] : _camera_config->streams) {
    // Follows the configured stream order, so reordering the launch record can change the main
    // stream.
    if (stream.enable) return type;
  }
  return std::nullopt;
}

nlohmann::ordered_json CameraInfoMixin::_get_camera_info_data() {
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  // The type reported when a driver does not override this.
  data["type"] = "GENERIC_CAMERA";
  return data;
}

}  // namespace korvane
