// The USB RGB camera driver: choosing, opening and reading the device, and publishing its frames.

#include "korvane/sensors/cameras/rgb.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <opencv2/videoio.hpp>

#include "korvane/utils/errors.hpp"
#include "korvane/utils/log.hpp"
#include "korvane/utils/text.hpp"
#include "quilnet/serialization.hpp"
#include "quilnet/utils.hpp"

namespace korvane {
namespace {

// No configuration record carries a pixel format: modes are negotiated for MJPG, and the device
// keeps the pixel format it has.
constexpr std::string_view REQUESTED_FORMAT = "MJPG";
// The lowest frame rate passed to get_best_resolution when the camera does not offer the
// configured mode.
constexpr double MIN_NEGOTIATED_FPS = 15.0;
// The JPEG quality used when the camera configuration has no RGB stream entry.
constexpr int DEFAULT_JPEG_QUALITY = 90;
// Only selector texts with this prefix are compared with device paths. Any other text falls back
// to the first camera.
constexpr std::string_view VIDEO_NODE_PREFIX = "/dev/video";

// This is wall-clock time rather than steady time, because it is reported in stats as an epoch
// timestamp. It can therefore jump when the system clock is set.
double wall_clock_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::int64_t wall_clock_nanoseconds() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

// A text as a list literal shows it: in single quotes, or double quotes when it holds a single
// quote and no double quote.
std::string quoted(const std::string& text) {
  // Examples: it's becomes "it's"; a'b"c holds both quotes, so it stays in single quotes and
  // becomes 'a\'b"c'.
  const char quote =
      (text.find('\'') != std::string::npos && text.find('"') == std::string::npos) ? '"' : '\'';
  std::string result(1, quote);
  for (const char c : text) {
    // Only backslashes and the chosen quote are escaped; the other quote is left as it is.
    if (c == '\\' || c == quote) result += '\\';
    result += c;
  }
  return result + quote;
}

// For example ['/dev/video0', '/dev/video1'], used in the open failure message.
std::string path_list(const std::vector<std::string>& paths) {
  std::vector<std::string> items;
  for (const auto& path : paths) items.push_back(quoted(path));
  return "[" + join(items, ", ") + "]";
}

// An integer selector is shown bare and a text selector is shown quoted, for the fallback warning.
std::string selector_text(const DeviceId& selector) {
  if (const int* position = std::get_if<int>(&selector)) return std::to_string(*position);
  return quoted(std::get<std::string>(selector));
}

nlohmann::ordered_json selector_json(const DeviceId& selector) {
  // The JSON is a number or a string, whichever alternative the selector holds.
  return std::visit([](const auto& value) { return nlohmann::ordered_json(value); }, selector);
}

// "/dev/video0" gives "video0". A path with no slash is returned whole, and a trailing slash gives
// "".
std::string final_component(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<std::size_t> last_camera_with_link(const std::vector<USBCamera>& cameras,
                                                 const std::string& alias) {
  const auto wanted = lower_case(alias);
  std::optional<std::size_t> chosen;
  // The outer loop never breaks, so a later match replaces an earlier one and the last camera
  // wins. The inner break only stops checking the other paths of a camera that already matched.
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    for (const auto& path : cameras[i].device_paths()) {
      if (lower_case(final_component(path)) == wanted) {
        chosen = i;
        break;
      }
    }
  }
  return chosen;
}

// The integer part of what the device reports; ValueError for a value without one.
int integer_part(double value, const char* what) {
  // The bounds are checked on the truncated value, so 639.9 passes and becomes 639. NaN, infinity
  // and values such as 1e10 throw.
  if (!std::isfinite(value) || std::trunc(value) > std::numeric_limits<int>::max() ||
      std::trunc(value) < std::numeric_limits<int>::min()) {
    throw ValueError(std::string("The camera reports no usable frame ") + what + ": " +
                     format_real(value));
  }
  return static_cast<int>(value);
}

}  // namespace

std::size_t _select_camera(const std::vector<USBCamera>& cameras, const DeviceId& selector,
                           const std::string& alias) {
  if (const int* position = std::get_if<int>(&selector)) {
    // With three cameras, positions 0 to 2 are taken as they are. Position 5, or any negative
    // other than -1, falls through to the warning.
    if (*position >= 0 && static_cast<std::size_t>(*position) < cameras.size()) {
      return static_cast<std::size_t>(*position);
    }
    // -1 with an empty alias also falls through to the first camera.
    if (*position == -1 && !alias.empty()) {
      const auto chosen = last_camera_with_link(cameras, alias);
      if (!chosen) throw RuntimeError("No USB camera has a device path named " + alias);
      return *chosen;
    }
  } else if (const auto& text = std::get<std::string>(selector);
             text.starts_with(VIDEO_NODE_PREFIX)) {
    for (std::size_t i = 0; i < cameras.size(); ++i) {
      // The text is compared exactly, and only with each camera's primary device path.
      if (cameras[i].device_path() == text) return i;
    }
  }
  // Configurations may rely on this fallback, but another camera's video under this sensor's
  // topic must not go unnoticed.
  log::warning("No USB camera matches device_id {}; using the first camera: {} at {}",
               selector_text(selector), cameras.front().name(), cameras.front().device_path());
  // This needs a non-empty list, which _initialize_hardware checks before calling.
  return 0;
}

RGBCamera::RGBCamera(std::shared_ptr<RGBCameraConfig> config, ImageCallback image_callback)
    : CameraInfoMixin(config),
      _rgb_config(std::move(config)),
      _image_callback(std::move(image_callback)) {}

RGBCamera::~RGBCamera() = default;

void RGBCamera::_initialize_hardware() {
  // With a callback, no device is listed or opened, so _capture, _selected_camera and the _actual_
  // values stay unset.
  if (_image_callback) {
    log::info("Using image callback for {}", _config->name);
    return;
  }
  const auto cameras = list_cameras();
  if (cameras.empty()) throw RuntimeError("No USB cameras found");
  log::info("Found {} camera(s):", cameras.size());
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    log::info("  [{}] {} at {}", i, cameras[i].name(), cameras[i].device_path());
  }
  // The sensor's name serves as the alias for a device_id of -1.
  const auto& chosen = cameras[_select_camera(cameras, _rgb_config->device_id, _config->name)];
  log::info("Using camera: {}", chosen.name());
  // Negotiation runs only when discovery listed formats, and it may rewrite the shared
  // configuration that set-up then requests.
  if (!chosen.supported_formats().empty()) _negotiate_mode(chosen);
  _open_capture(chosen);
  // The camera is recorded only after it opened, so camera info describes a device only once it is
  // in use.
  _selected_camera = chosen;
  _setup_camera_parameters();
}

void RGBCamera::_negotiate_mode(const USBCamera& camera) {
  auto& config = *_rgb_config;
  // If the configured mode is offered, the configuration is left untouched.
  if (camera.supports_resolution(REQUESTED_FORMAT, config.width, config.height, config.fps)) return;
  const auto best = camera.get_best_resolution(REQUESTED_FORMAT, MIN_NEGOTIATED_FPS);
  // With no best mode, the configured values stay, and set-up still requests them.
  if (!best) return;
  log::warning("Adjusting resolution from {}x{}@{}fps to {}x{}@{}fps", config.width, config.height,
               format_real(config.fps), best->width, best->height, format_real(best->fps));
  // These writes go to the shared configuration, so "configured" in camera info and the publish
  // loop's rate then show the negotiated mode.
  config.width = best->width;
  config.height = best->height;
  config.fps = best->fps;
}

void RGBCamera::_open_capture(const USBCamera& camera) {
  struct Attempt {
    const char* label;
    std::string device;
    std::function<std::unique_ptr<cv::VideoCapture>()> open;
  };
  const int index = camera.device_index();
  const auto path = camera.device_path();
  const Attempt attempts[] = {
      {"index", std::to_string(index), [&] { return std::make_unique<cv::VideoCapture>(index); }},
      {"path", path, [&] { return std::make_unique<cv::VideoCapture>(path); }},
      {"V4L2", path, [&] { return std::make_unique<cv::VideoCapture>(path, cv::CAP_V4L2); }},
  };
  // The lock is held across all attempts, so the publishing thread never reads a capture that is
  // half set up.
  std::lock_guard lock(_capture_mutex);
  _capture.reset();
  for (const auto& attempt : attempts) {
    try {
      // Each attempt replaces the capture left by the one before it.
      _capture = attempt.open();
      if (_capture->isOpened()) {
        log::info("Opened camera using {}: {}", attempt.label, attempt.device);
        break;
      }
    } catch (const std::exception&) {
      // The next way of opening it may work.
    }
  }
  if (!_capture || !_capture->isOpened()) {
    throw RuntimeError("Failed to open camera: " + path_list(camera.device_paths()));
  }
}

void RGBCamera::_setup_camera_parameters() {
  std::lock_guard lock(_capture_mutex);
  const auto& config = *_rgb_config;
  try {
    _capture->set(cv::CAP_PROP_FRAME_WIDTH, config.width);
    _capture->set(cv::CAP_PROP_FRAME_HEIGHT, config.height);
    _capture->set(cv::CAP_PROP_FPS, config.fps);
    // A single buffered frame keeps reads close to the newest image instead of draining a queue.
    _capture->set(cv::CAP_PROP_BUFFERSIZE, 1);
  } catch (const std::exception&) {
    // A device that refuses a setting keeps its own; the read-back below says what it uses.
  }
  // These read the values the device actually uses. An unusable width or height makes initialize
  // fail with ValueError. The frame rate is taken as reported, without a check.
  _actual_width = integer_part(_capture->get(cv::CAP_PROP_FRAME_WIDTH), "width");
  _actual_height = integer_part(_capture->get(cv::CAP_PROP_FRAME_HEIGHT), "height");
  _actual_fps = _capture->get(cv::CAP_PROP_FPS);
  log::info("Camera ready: {}x{} @ {:.1f} fps", *_actual_width, *_actual_height, *_actual_fps);
}

std::optional<cv::Mat> RGBCamera::_read_frame() {
  std::optional<cv::Mat> frame;
  if (_image_callback) {
    frame = _image_callback();
    // An empty Mat from the callback counts as no frame.
    if (frame && frame->empty()) frame.reset();
    std::lock_guard lock(_frame_mutex);
    // In callback mode, the latest frame is replaced even by nothing, so a stream request after a
    // miss gets nothing.
    _latest_frame = frame;
    return frame;
  }
  {
    std::lock_guard lock(_capture_mutex);
    // There is no capture before initialize or after cleanup.
    if (!_capture) return std::nullopt;
    // A new buffer for every read: the previous frame may still be held by the bus encoder, a
    // viewer's track or a callback.
    cv::Mat read;
    // A failed device read returns without touching _latest_frame, so stream consumers keep the
    // last good frame.
    if (!_capture->read(read) || read.empty()) return std::nullopt;
    frame = std::move(read);
  }
  // The frame lock is taken only after the capture lock is released, so the two are never held
  // together.
  std::lock_guard lock(_frame_mutex);
  _latest_frame = frame;
  return frame;
}

std::any RGBCamera::_read_data() {
  auto frame = _read_frame();
  return frame ? std::any(std::move(*frame)) : std::any();
}

std::optional<cv::Mat> RGBCamera::_get_stream_frame(StreamType stream_type) {
  if (stream_type != StreamType::RGB) return std::nullopt;
  std::lock_guard lock(_frame_mutex);
  return _latest_frame;
}

quilnet::Bytes RGBCamera::_serialize_data(const std::any& data) {
  const auto* frame = std::any_cast<cv::Mat>(&data);
  // Anything other than a frame, including the empty any that _read_data returns on a miss,
  // serialises to no bytes.
  if (frame == nullptr) return {};
  const auto* rgb = _camera_config->streams.find(StreamType::RGB);
  const int quality = rgb != nullptr ? rgb->jpeg_quality : DEFAULT_JPEG_QUALITY;
  // The timestamp is taken at serialisation time, not at capture time.
  return quilnet::serialization::serialize_image({*frame, wall_clock_nanoseconds()}, quality,
                                                 "bgr");
}

void RGBCamera::_publish_loop() {
  std::optional<quilnet::RateLimiter> limiter;
  // The rate is read once, after any negotiation. A rate of 0 or less means the loop is unpaced.
  if (_rgb_config->fps > 0) limiter.emplace(_rgb_config->fps);
  while (_running) {
    if (limiter) limiter->sleep();
    const auto frame = _read_frame();
    // Every pass is noted, so stats see both the start and the end of a run of misses.
    _note_frame(frame.has_value());
    if (frame) {
      _publish_stream(StreamType::RGB, *frame);
      _record_publish();
    } else if (!limiter) {
      // An unplugged camera fails every read at once; without a pace that would spin a core.
      std::this_thread::sleep_for(EMPTY_PASS_PAUSE);
    }
  }
  log::debug("RGB camera publishing loop ended for {}", _config->name);
}

// Only the first miss of a run sets the time. Misses at 100 s, 101 s and 102 s leave it at 100 s,
// and the next frame resets it to 0.
void RGBCamera::_note_frame(bool got_frame) {
  if (got_frame) {
    _no_frame_since_time = 0.0;
  } else if (_no_frame_since_time.load() == 0.0) {
    _no_frame_since_time = wall_clock_seconds();
  }
}

std::optional<double> RGBCamera::_no_frame_since() const {
  const double since = _no_frame_since_time.load();
  return since > 0.0 ? std::optional<double>(since) : std::nullopt;
}

bool RGBCamera::initialize(bool create_publisher) {
  if (!BaseCamera::initialize(create_publisher)) return false;
  // The camera info service starts only after the base has initialised successfully.
  setup_camera_info_service();
  return true;
}

void RGBCamera::stop() {
  shutdown_camera_info_service();
  BaseCamera::stop();
}

nlohmann::ordered_json RGBCamera::stats() const {
  auto stats = CameraInfoMixin::stats();
  if (const auto since = _no_frame_since()) stats["no_frame_since"] = *since;
  return stats;
}

std::optional<StreamType> RGBCamera::_get_main_stream() const { return StreamType::RGB; }

nlohmann::ordered_json RGBCamera::_get_camera_info_data() {
  const auto& config = *_rgb_config;
  auto data = nlohmann::ordered_json::object();
  data["type"] = "RGB_CAMERA";
  data["device_id"] = selector_json(config.device_id);
  // In callback mode, or before an open, there is no "device" section and, without a read-back, no
  // "actual" section.
  if (_selected_camera) {
    auto device = nlohmann::ordered_json::object();
    device["name"] = _selected_camera->name();
    device["path"] = _selected_camera->device_path();
    device["index"] = _selected_camera->device_index();
    if (!_selected_camera->supported_formats().empty()) {
      device["supported_formats"] = to_json(_selected_camera->supported_formats());
    }
    data["device"] = std::move(device);
  }
  data["configured"] = {{"width", config.width}, {"height", config.height}, {"fps", config.fps}};
  if (_actual_width) {
    data["actual"] = {{"width", *_actual_width},
                      {"height", _actual_height.value_or(0)},
                      {"fps", _actual_fps.value_or(0.0)}};
  }
  if (const auto* rgb = config.streams.find(StreamType::RGB)) {
    data["stream"] = {
        {"enabled", rgb->enable}, {"topic", rgb->topic}, {"jpeg_quality", rgb->jpeg_quality}};
  }
  if (const auto since = _no_frame_since()) data["no_frame_since"] = *since;
  return data;
}

void RGBCamera::_cleanup_hardware() {
  // The capture lock is held so a release never overlaps a read. A second cleanup finds no capture
  // and returns.
  std::lock_guard lock(_capture_mutex);
  if (!_capture) return;
  _capture->release();
  _capture.reset();
}

}  // namespace korvane
