// ZEDCamera: construction, opening, lifecycle and the camera info data.

#include "korvane/sensors/cameras/zed.hpp"

#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <exception>

#include "korvane/utils/errors.hpp"
#include "korvane/utils/log.hpp"
#include "quilnet/node.hpp"

namespace korvane {
namespace {

using Json = nlohmann::ordered_json;

// The configuration with the constructor's stream switches and ports, once the SDK is known to
// be there: without it nothing is changed.
std::shared_ptr<ZEDCameraConfig> with_stream_arguments(std::shared_ptr<ZEDCameraConfig> config,
                                                       std::optional<int> left_rtc_port,
                                                       std::optional<int> right_rtc_port,
                                                       bool enable_left_rgb, bool enable_right_rgb,
                                                       bool enable_depth) {
  // The SDK check comes before any change, so without the SDK the constructor throws and the
  // configuration is untouched. The same object later becomes _zed_config: the base is initialised
  // first, from a copy of the pointer, and only then is `config` moved into the member.
  if (!zed_available()) throw RuntimeError("ZED SDK not available");
  auto& streams = config->streams;
  // Looks up a stream by type; a configuration lacking a stream that is reached here throws
  // ValueError.
  const auto stream = [&](StreamType type) -> StreamConfig& {
    auto* entry = streams.find(type);
    if (entry == nullptr)
      throw ValueError("ZEDCameraConfig has no " + std::string(enum_name(type)) + " stream");
    return *entry;
  };
  // Ports change only when given; the three enable switches are always written.
  if (left_rtc_port) stream(StreamType::LEFT_RGB).rtc_port = left_rtc_port;
  if (right_rtc_port) stream(StreamType::RIGHT_RGB).rtc_port = right_rtc_port;
  stream(StreamType::LEFT_RGB).enable = enable_left_rgb;
  stream(StreamType::RIGHT_RGB).enable = enable_right_rgb;
  stream(StreamType::DEPTH).enable = enable_depth;
  return config;
}

// The SDK takes whole frames per second; 0 lets the camera choose.
int sdk_frame_rate(double fps) {
  // Zero, negatives and NaN all fail `fps > 0` and map to 0. Other values are rounded half away
  // from zero, so 29.97 gives 30 and 14.5 gives 15. Huge values are clamped to INT_MAX.
  if (!(fps > 0)) return 0;
  return fps >= INT_MAX ? INT_MAX : static_cast<int>(std::lround(fps));
}

// Accepts whole decimal text only: "12345" gives 12345, while "", "12a", "-5", " 7" or a value
// past 4294967295 throw ValueError.
std::uint32_t serial_number_of(const std::string& text) {
  std::uint32_t serial = 0;
  const auto* end = text.data() + text.size();
  const auto [last, error] = std::from_chars(text.data(), end, serial);
  if (text.empty() || error != std::errc() || last != end) {
    throw ValueError("Invalid camera serial number: " + text);
  }
  return serial;
}

// An id holds either an int index or a serial string, and comes out as the matching JSON number or
// string.
Json camera_id_json(const ZEDCameraId& id) {
  return std::visit([](const auto& value) { return Json(value); }, id);
}

Json intrinsics_json(const sl::CameraParameters& camera) {
  Json json = Json::object();
  json["fx"] = camera.fx;
  json["fy"] = camera.fy;
  json["cx"] = camera.cx;
  json["cy"] = camera.cy;
  return json;
}

}  // namespace

ZEDCamera::ZEDCamera(std::shared_ptr<ZEDCameraConfig> config, std::optional<int> left_rtc_port,
                     std::optional<int> right_rtc_port, bool enable_left_rgb, bool enable_right_rgb,
                     bool enable_depth)
    : CameraInfoMixin(with_stream_arguments(config, left_rtc_port, right_rtc_port, enable_left_rgb,
                                            enable_right_rgb, enable_depth)),
      _zed_config(std::move(config)) {}

ZEDCamera::~ZEDCamera() = default;

// Any earlier handle is closed and replaced under the exclusive lock, so holders of the shared
// lock never see it mid-swap. Runtime parameters are cleared so a failed open leaves none behind.
void ZEDCamera::_initialize_hardware() {
  {
    std::unique_lock lock(_zed_lock);
    if (_zed) _zed->close();
    _zed = std::make_unique<sl::Camera>();
  }
  _runtime_params.reset();
  const auto& c = *_zed_config;
  sl::InitParameters init;
  init.camera_resolution = _get_resolution_enum();
  init.camera_fps = sdk_frame_rate(c.fps);
  init.depth_mode = _get_depth_mode_enum();
  init.coordinate_units = _get_coordinate_units_enum();
  init.coordinate_system = _get_coordinate_system_enum();
  init.depth_minimum_distance = c.depth_min;
  init.depth_maximum_distance = c.depth_max;
  init.depth_stabilization = c.depth_stabilization;
  init.enable_right_side_measure = c.enable_right_side_measure;
  init.enable_image_enhancement = c.enable_image_enhancement;
  _init_params = init;
  // A string id selects the camera by serial number, anything else by integer index; a malformed
  // serial throws before the open.
  if (const auto* serial = std::get_if<std::string>(&c.camera_id)) {
    _init_params->set_from_serial_number(serial_number_of(*serial));
  } else {
    _init_params->set_from_camera_id(std::get<int>(c.camera_id));
  }
  // The open runs under the shared lock; on failure the new, unopened handle stays in _zed.
  std::shared_lock lock(_zed_lock);
  const auto status = _zed->open(*_init_params);
  if (status != sl::ERROR_CODE::SUCCESS) {
    throw RuntimeError("Failed to open ZED camera: " + std::string(sl::to_string(status)));
  }
  // Released while runtime parameters and controls are applied, then taken again only to read the
  // resulting configuration.
  lock.unlock();
  try {
    sl::RuntimeParameters runtime;
    runtime.confidence_threshold = c.confidence_threshold;
    runtime.texture_confidence_threshold = c.texture_confidence_threshold;
    runtime.enable_fill_mode = c.enable_fill_mode;
    _runtime_params = runtime;
    _apply_camera_controls();
    lock.lock();
    const auto configuration = _zed->get_camera_information().camera_configuration();
    const auto resolution = configuration.resolution();
    log::info("ZED camera initialized: {}x{} @ {} fps, depth mode: {}", resolution.width,
              resolution.height, configuration.fps(), c.depth_mode);
  } catch (...) {
    if (lock.owns_lock()) lock.unlock();
    std::unique_lock closing(_zed_lock);
    _zed->close();
    throw;
  }
}

// Returns false when the base initialisation fails, before the IMU publisher or the info service
// exist. The publisher needs both enable_imu and a node.
bool ZEDCamera::initialize(bool /*create_publisher*/) {
  if (!CameraInfoMixin::initialize()) return false;
  if (_zed_config->enable_imu && _node) {
    const auto topic = _imu_topic();
    _imu_publisher = _node->create_publisher(topic, publisher_qos(*_config), nullptr);
    log::info("Created IMU publisher on topic: {}", topic);
  }
  setup_camera_info_service();
  return true;
}

void ZEDCamera::start() {
  CameraInfoMixin::start();
  if (!_zed_config->enable_imu || !_imu_publisher) return;
  // The thread shares this flag and a strong reference to the camera, so the camera stays alive
  // while the thread runs.
  auto running = std::make_shared<std::atomic<bool>>(true);
  _imu_running = running;
  auto self = std::static_pointer_cast<ZEDCamera>(shared_from_this());
  _imu_thread = OwnedThread(
      "ZED-IMU-" + _config->name,
      [self = std::move(self), running = std::move(running)] { self->_run_imu_thread(*running); });
}

void ZEDCamera::stop() {
  // The thread gets a bounded wait of STOP_WAIT_SECONDS after its flag is cleared; the info
  // service and the base stop follow.
  if (_imu_thread.started()) {
    _imu_running->store(false);
    _imu_thread.join_for(std::chrono::duration<double>(STOP_WAIT_SECONDS));
  }
  shutdown_camera_info_service();
  CameraInfoMixin::stop();
}

void ZEDCamera::_cleanup_hardware() {
  // Takes the exclusive lock; a second call finds no handle and returns.
  std::unique_lock lock(_zed_lock);
  if (!_zed) return;
  _zed->close();
  _zed.reset();
}

// Returns no bytes whatever the data.
quilnet::Bytes ZEDCamera::_serialize_data(const std::any& /*data*/) { return {}; }

std::string ZEDCamera::_imu_topic() const {
  // An empty imu_topic gives "imu/" plus the camera name, such as "imu/front" for a camera named
  // front.
  return _zed_config->imu_topic.empty() ? "imu/" + _config->name : _zed_config->imu_topic;
}

std::optional<StreamType> ZEDCamera::_get_main_stream() const { return StreamType::LEFT_RGB; }

// Live fields (model, serial, firmware, actual mode, calibration) appear only while the camera is
// open. A query that throws is logged at debug level and leaves the fields set before it. The
// configured values, enabled streams and IMU block follow in every case.
Json ZEDCamera::_get_camera_info_data() {
  const auto& c = *_zed_config;
  Json data = Json::object();
  data["type"] = "ZED_CAMERA";
  data["camera_id"] = camera_id_json(c.camera_id);
  {
    std::shared_lock lock(_zed_lock);
    if (_zed && _zed->is_opened()) {
      try {
        const auto info = _zed->get_camera_information();
        data["model"] = std::string(sl::to_string(info.camera_model()));
        data["serial_number"] = info.serial_number();
        const auto configuration = info.camera_configuration();
        data["firmware_version"] = configuration.firmware_version();
        Json actual = Json::object();
        actual["width"] = configuration.resolution().width;
        actual["height"] = configuration.resolution().height;
        actual["fps"] = configuration.fps();
        data["actual"] = std::move(actual);
        const auto calibration = configuration.calibration_parameters();
        Json calibration_json = Json::object();
        calibration_json["baseline"] = calibration.get_camera_baseline();
        calibration_json["left_cam"] = intrinsics_json(calibration.left_cam());
        calibration_json["right_cam"] = intrinsics_json(calibration.right_cam());
        data["calibration"] = std::move(calibration_json);
      } catch (const std::exception& error) {
        log::debug("Could not get ZED camera info: {}", error.what());
      }
    }
  }
  Json configured = Json::object();
  configured["resolution"] = c.resolution;
  configured["fps"] = c.fps;
  configured["depth_mode"] = c.depth_mode;
  configured["depth_min"] = c.depth_min;
  configured["depth_max"] = c.depth_max;
  data["configured"] = std::move(configured);
  Json streams = Json::object();
  for (const auto& [type, stream] : c.streams) {
    // Disabled streams are left out, so every listed entry has enabled true; depth gets no
    // jpeg_quality.
    if (!stream.enable) continue;
    Json entry = Json::object();
    entry["enabled"] = stream.enable;
    entry["topic"] = stream.topic;
    if (type != StreamType::DEPTH) entry["jpeg_quality"] = stream.jpeg_quality;
    streams[stream_word(type)] = std::move(entry);
  }
  data["streams"] = std::move(streams);
  // The IMU block, with its resolved topic, appears only when the IMU is enabled.
  if (c.enable_imu) {
    Json imu = Json::object();
    imu["enabled"] = true;
    imu["rate"] = c.imu_rate;
    imu["topic"] = _imu_topic();
    imu["reference"] = c.imu_reference;
    data["imu"] = std::move(imu);
  }
  return data;
}

}  // namespace korvane
