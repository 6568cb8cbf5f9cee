/*
 * Simulates one stereo camera behind the SDK's Device interface, which tests steer through a
 * Script and inspect through its call log. SimulatedCamera forwards every call to Impl. Each Impl
 * call first builds a CallScope, which logs it, counts it as running and sleeps for any scripted
 * block before the camera's mutex is taken. open() builds an immutable colour pattern and depth
 * surface for the chosen size, grab() paces frame indices against the steady clock from the
 * opening, and the retrieve calls slice or copy those shared matrices outside the lock. A
 * generation counter, advanced on each opening and closing, lets close() wake a waiting grab, and
 * SimulatedBackend makes cameras from the installed script and keeps the newest one weakly.
 */
#include "zed_sdk/simulated_camera.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <numbers>
#include <opencv2/core.hpp>
#include <random>
#include <thread>
#include <utility>

#include "zed_sdk/enum_names.hpp"

namespace sl::sim {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A resolution's frame size and the highest rate open() allows for it.
struct Mode {
  Resolution size;
  int max_fps;
};

// Values outside the listed members fall through to the HD720 mode.
Mode mode_of(RESOLUTION resolution) {
  switch (resolution) {
    case RESOLUTION::SVGA:
      return {{800, 600}, 100};
    case RESOLUTION::HD720:
      return {{1280, 720}, 60};
    case RESOLUTION::HD1080:
      return {{1920, 1080}, 30};
    case RESOLUTION::HD1200:
      return {{1920, 1200}, 60};
    case RESOLUTION::HD2K:
      return {{2560, 1440}, 15};
  }
  return {{1280, 720}, 60};
}

// Factor from meters to the opening's unit; METER and any unlisted value give 1.
double units_per_meter(UNIT unit) {
  switch (unit) {
    case UNIT::MILLIMETER:
      return 1000.0;
    case UNIT::CENTIMETER:
      return 100.0;
    case UNIT::INCH:
      return 1.0 / 0.0254;
    case UNIT::FOOT:
      return 1.0 / 0.3048;
    case UNIT::METER:
      break;
  }
  return 1.0;
}

constexpr int PATTERN_PERIOD = 256;  // pixels after which the moving pattern repeats
// The left view moves this far into the pattern per frame index, so it repeats every 64 frames.
constexpr int PIXELS_PER_FRAME = 4;

// A pattern wide enough for every offset of both views: periodic in x, graded in y.
cv::Mat make_pattern(Resolution size) {
  // Every slice starts before PATTERN_PERIOD + disparity, so this extra width keeps both views
  // inside the matrix; HD720 gives 1280 + 256 + 8 = 1544 columns.
  const int width = size.width + PATTERN_PERIOD + SimulatedCamera::disparity;
  cv::Mat pattern(size.height, width, CV_8UC4);
  for (int y = 0; y < size.height; ++y) {
    auto* row = pattern.ptr<cv::Vec4b>(y);
    // Green rises from 0 on the first row to 255 on the last; the max keeps a one-row image from
    // dividing by zero.
    const auto green = static_cast<std::uint8_t>(255 * y / std::max(1, size.height - 1));
    for (int x = 0; x < width; ++x) {
      const int phase = x % PATTERN_PERIOD;
      // Blue is a triangle wave over the period: phase 0 gives 0, 127 and 128 give 254, and 255
      // gives 0.
      const auto blue = static_cast<std::uint8_t>(phase < 128 ? 2 * phase : 2 * (255 - phase));
      // Red alternates between 200 and 60 in stripes 32 pixels wide.
      const auto red = static_cast<std::uint8_t>((phase / 32) % 2 == 0 ? 200 : 60);
      row[x] = cv::Vec4b(blue, green, red, 255);
    }
  }
  return pattern;
}

// A smooth surface between the two distances, with a few holes.
cv::Mat make_surface(Resolution size, double near, double far) {
  cv::Mat surface(size.height, size.width, CV_32FC1);
  for (int y = 0; y < size.height; ++y) {
    auto* row = surface.ptr<float>(y);
    const double v = static_cast<double>(y) / std::max(1, size.height);
    for (int x = 0; x < size.width; ++x) {
      const double u = static_cast<double>(x) / std::max(1, size.width);
      // shape stays within 0.1 to 0.9, so every depth lies strictly between near and far; with
      // near 1 and far 11 the values span 2 to 10.
      const double shape =
          0.5 + 0.4 * std::sin(2.0 * std::numbers::pi * u) * std::cos(std::numbers::pi * v);
      row[x] = static_cast<float>(near + (far - near) * shape);
    }
  }
  // Holes are a sixteenth of each side, at least one pixel, at three fixed fractions of the image;
  // at 1280×720 the first covers 80×45 pixels from (256, 216).
  const int hole_width = std::max(1, size.width / 16);
  const int hole_height = std::max(1, size.height / 16);
  for (const auto& [u, v] :
       std::array<std::pair<double, double>, 3>{{{0.2, 0.3}, {0.6, 0.7}, {0.8, 0.2}}}) {
    const cv::Rect hole(static_cast<int>(u * size.width), static_cast<int>(v * size.height),
                        hole_width, hole_height);
    // Intersecting with the image bounds clips any hole that would run past an edge; NaN marks the
    // missing depth.
    surface(hole & cv::Rect(0, 0, size.width, size.height)).setTo(std::nanf(""));
  }
  return surface;
}

// Wall-clock nanoseconds since the epoch, read once per opening as the base of every timestamp.
std::int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Names follow the order of Call's members and are the text the call log records.
std::string_view to_string(Call call) {
  return detail::name_of(
      call, {"open", "is_opened", "grab", "retrieve_image", "retrieve_measure", "get_sensors_data",
             "set_camera_settings", "get_camera_information", "close"});
}

class SimulatedCamera::Impl {
 public:
  explicit Impl(Script script) : _script(std::move(script)) {}

  // Logs the call, counts it as running while it lives, and blocks first when scripted to.
  class CallScope {
   public:
    // The log entry and the running count change under the lock, but the scripted sleep happens
    // after the lock is released, so a blocked call stalls no other call.
    CallScope(Impl& impl, Call call, const std::string& arguments) : _impl(impl) {
      std::chrono::milliseconds block{0};
      {
        std::lock_guard lock(_impl._mutex);
        std::string entry(to_string(call));
        if (!arguments.empty()) entry += " " + arguments;
        _impl._log.push_back(std::move(entry));
        // Dropping the oldest entry keeps only the newest call_log_capacity calls.
        if (_impl._log.size() > call_log_capacity) _impl._log.pop_front();
        // Checked before the increment so a close never counts itself; the flag is never reset
        // once set.
        if (call == Call::CLOSE && _impl._running_calls > 0) _impl._closed_under_call = true;
        ++_impl._running_calls;
        if (const auto it = _impl._script.blocking.find(call); it != _impl._script.blocking.end()) {
          block = it->second;
        }
      }
      if (block.count() > 0) std::this_thread::sleep_for(block);
    }
    // Runs on every way out of a call, including the Error thrown by set_camera_settings and
    // get_camera_information.
    ~CallScope() {
      std::lock_guard lock(_impl._mutex);
      --_impl._running_calls;
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

   private:
    Impl& _impl;
  };

  ERROR_CODE open(const InitParameters& parameters) {
    CallScope scope(*this, Call::OPEN, "");
    std::lock_guard lock(_mutex);
    // Closing first advances the generation, so a grab waiting on the previous opening returns
    // CAMERA_NOT_INITIALIZED instead of a frame of the new one.
    close_locked();
    // A scripted failure leaves the camera closed because close_locked already ran; a scripted
    // SUCCESS opens normally.
    if (_script.open_result && *_script.open_result != ERROR_CODE::SUCCESS)
      return *_script.open_result;
    // Only camera index 0, or an input naming the script's serial number, finds the camera.
    const bool attached =
        parameters.input.kind == InputType::Kind::CAMERA_ID
            ? parameters.input.value == 0
            : parameters.input.value == static_cast<std::int64_t>(_script.serial_number);
    if (!attached) return ERROR_CODE::CAMERA_NOT_DETECTED;
    if (!_script.capabilities.offers(parameters.depth_mode)) {
      return ERROR_CODE::INVALID_FUNCTION_PARAMETERS;
    }
    const auto mode = mode_of(parameters.camera_resolution);
    _size = _script.image_size.value_or(mode.size);
    // A requested rate is capped at the mode's maximum, and zero or below picks that maximum: 100
    // at HD720 gives 60.
    _fps = parameters.camera_fps > 0 ? std::min(parameters.camera_fps, mode.max_fps) : mode.max_fps;
    // Fresh matrices for each opening; a retrieve still reading the previous ones keeps them alive
    // through its own shared pointer.
    _pattern = std::make_shared<const cv::Mat>(make_pattern(_size));
    _surface = std::make_shared<const cv::Mat>(
        make_surface(_size, parameters.depth_minimum_distance, parameters.depth_maximum_distance));
    _opened_with = parameters;
    _opened_at = SteadyClock::now();
    _opened_at_wall_ns = wall_clock_ns();
    // -1 makes the retrieves fail until the first grab, and the frame time starts at the opening
    // itself.
    _frame_index = -1;
    _frame_time = Timestamp(_opened_at_wall_ns);
    _grabs = 0;
    _open = true;
    ++_generation;
    return ERROR_CODE::SUCCESS;
  }

  bool is_opened() {
    CallScope scope(*this, Call::IS_OPENED, "");
    std::lock_guard lock(_mutex);
    return _open;
  }

  ERROR_CODE grab(const RuntimeParameters& parameters) {
    CallScope scope(*this, Call::GRAB, "");
    std::unique_lock lock(_mutex);
    // Recorded before any check, so even a grab on a closed camera shows in grabbed_with.
    _grabbed_with = parameters;
    if (!_open) return ERROR_CODE::CAMERA_NOT_INITIALIZED;
    if (_unplugged) return ERROR_CODE::CAMERA_NOT_DETECTED;
    // Counts every grab past the open and unplug checks, failing ones included; with
    // grab_fails_from 2, the third grab and all later ones fail.
    const auto grab_number = _grabs++;
    if (_script.grab_fails_from && grab_number >= *_script.grab_fails_from)
      return _script.grab_failure;
    // Frame n is due n periods after opening. At 30 fps with frame 0 taken, a grab 100 ms in gets
    // newest 3, next 3 and a due time already past, so it returns at once. A grab 20 ms in waits
    // for frame 1 at about 33 ms.
    const auto period = std::chrono::duration<double>(1.0 / _fps);
    const auto elapsed = std::chrono::duration<double>(SteadyClock::now() - _opened_at);
    const auto newest = static_cast<std::int64_t>(elapsed / period);
    const auto next = std::max(_frame_index + 1, newest);
    const auto due = _opened_at + std::chrono::duration_cast<SteadyClock::duration>(period * next);
    // wait_until releases the mutex while it waits, and the predicate ends the wait early once an
    // opening or closing advances the generation.
    const auto generation = _generation;
    _woken.wait_until(lock, due, [&] { return _generation != generation; });
    if (_generation != generation || !_open) return ERROR_CODE::CAMERA_NOT_INITIALIZED;
    _frame_index = next;
    // The timestamp is the opening's wall time plus the frame's due offset, so it follows frame
    // indices rather than the moment the grab returned.
    _frame_time =
        Timestamp(_opened_at_wall_ns +
                  std::chrono::duration_cast<std::chrono::nanoseconds>(period * next).count());
    return ERROR_CODE::SUCCESS;
  }

  ERROR_CODE retrieve_image(Mat& image, VIEW view) {
    CallScope scope(*this, Call::RETRIEVE_IMAGE, std::string(to_string(view)));
    std::shared_ptr<const cv::Mat> pattern;
    int offset = 0;
    Timestamp captured;
    {
      std::lock_guard lock(_mutex);
      if (!_open) return ERROR_CODE::CAMERA_NOT_INITIALIZED;
      if (_frame_index < 0) return ERROR_CODE::FAILURE;
      pattern = _pattern;
      // Frame 70 gives 280 % 256 = 24, and the right view then starts at 32.
      offset = static_cast<int>((_frame_index * PIXELS_PER_FRAME) % PATTERN_PERIOD);
      if (view == VIEW::RIGHT) offset += disparity;
      captured = _frame_time;
    }
    // The fill runs outside the lock from the copied pointer, and the slice has the image size
    // that size_of recovers from the pattern's width.
    image.fill((*pattern)(cv::Rect(offset, 0, size_of(*pattern).width, size_of(*pattern).height)),
               captured);
    return ERROR_CODE::SUCCESS;
  }

  ERROR_CODE retrieve_measure(Mat& measure, MEASURE kind) {
    CallScope scope(*this, Call::RETRIEVE_MEASURE, std::string(to_string(kind)));
    std::shared_ptr<const cv::Mat> surface;
    Timestamp captured;
    {
      std::lock_guard lock(_mutex);
      if (!_open) return ERROR_CODE::CAMERA_NOT_INITIALIZED;
      // _opened_with is always set while _open is true; with depth mode NONE there is no measure.
      if (_frame_index < 0 || _opened_with->depth_mode == DEPTH_MODE::NONE)
        return ERROR_CODE::FAILURE;
      surface = _surface;
      captured = _frame_time;
    }
    measure.fill(*surface, captured);
    return ERROR_CODE::SUCCESS;
  }

  ERROR_CODE get_sensors_data(SensorsData& data, TIME_REFERENCE reference) {
    CallScope scope(*this, Call::GET_SENSORS_DATA, std::string(to_string(reference)));
    std::lock_guard lock(_mutex);
    if (!_open) return ERROR_CODE::CAMERA_NOT_INITIALIZED;
    if (_unplugged) return ERROR_CODE::CAMERA_NOT_DETECTED;
    if (_script.sensors_data_fails) return ERROR_CODE::SENSORS_NOT_AVAILABLE;
    // IMAGE uses the newest frame's time, which is the opening time before any grab; CURRENT uses
    // the steady clock now.
    const auto time = reference == TIME_REFERENCE::IMAGE ? _frame_time : now_locked();
    data = reading_at(time);
    return ERROR_CODE::SUCCESS;
  }

  ERROR_CODE set_camera_settings(VIDEO_SETTINGS setting, int value) {
    CallScope scope(*this, Call::SET_CAMERA_SETTINGS,
                    std::string(to_string(setting)) + " " + std::to_string(value));
    std::lock_guard lock(_mutex);
    if (!_open) return ERROR_CODE::CAMERA_NOT_INITIALIZED;
    // The scripted throw comes before the capability check, so it fires even for a setting that is
    // not offered; value is never checked.
    if (_script.throwing_setting == setting) {
      throw Error("the camera failed on " + std::string(to_string(setting)));
    }
    if (!_script.capabilities.offers(setting)) return ERROR_CODE::INVALID_FUNCTION_PARAMETERS;
    return ERROR_CODE::SUCCESS;
  }

  CameraInformation get_camera_information() {
    CallScope scope(*this, Call::GET_CAMERA_INFORMATION, "");
    std::lock_guard lock(_mutex);
    // Unlike the other calls, a closed camera raises Error here instead of returning a code.
    if (!_open) throw Error("the camera is not open");
    const double width = _size.width;
    const double height = _size.height;
    CameraFacts facts;
    facts.serial_number = _script.serial_number;
    facts.firmware_version = 1207;
    facts.resolution = _size;
    facts.fps = _fps;
    // Baseline converted from meters to the opening's unit, e.g. 119.8 in MILLIMETER.
    facts.baseline = 0.1198 * units_per_meter(_opened_with->coordinate_units);
    // Focal lengths scale with the image width and principal points sit near its centre, so they
    // follow a scripted image_size.
    facts.left_cam = {0.52731 * width, 0.52694 * width, width / 2.0 - 1.3721,
                      height / 2.0 + 0.8154};
    facts.right_cam = {0.52718 * width, 0.52702 * width, width / 2.0 + 0.9473,
                       height / 2.0 - 0.4416};
    return CameraInformation(facts, _script.unreadable_information);
  }

  void close() {
    CallScope scope(*this, Call::CLOSE, "");
    std::lock_guard lock(_mutex);
    close_locked();
  }

  // Not logged, since it takes no CallScope; open never clears _unplugged, so only a new camera is
  // plugged in again.
  void unplug() {
    std::lock_guard lock(_mutex);
    _unplugged = true;
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(_mutex);
    return {_log.begin(), _log.end()};
  }

  std::optional<InitParameters> opened_with() const {
    std::lock_guard lock(_mutex);
    return _opened_with;
  }

  std::optional<RuntimeParameters> grabbed_with() const {
    std::lock_guard lock(_mutex);
    return _grabbed_with;
  }

  bool closed_under_running_call() const {
    std::lock_guard lock(_mutex);
    return _closed_under_call;
  }

  // Wakes a waiting grab; nothing else to release.
  void close_locked() {
    // Closing a closed camera leaves the generation alone, so repeated closes wake nothing.
    if (!_open) return;
    _open = false;
    ++_generation;
    _woken.notify_all();
  }

 private:
  // Inverts make_pattern's width: 1544 columns give 1280.
  static Resolution size_of(const cv::Mat& pattern) {
    return {pattern.cols - PATTERN_PERIOD - disparity, pattern.rows};
  }

  // Adds steady time since opening to the wall time at opening, so readings never go back even if
  // the wall clock is set back.
  Timestamp now_locked() const {
    const auto elapsed = SteadyClock::now() - _opened_at;
    return Timestamp(_opened_at_wall_ns +
                     std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  }

  // The camera turns about its vertical (y, pointing down) axis at a few degrees per second.
  SensorsData reading_at(Timestamp time) {
    constexpr double TURN_RATE = 6.0;  // degrees per second
    // Seconds since opening, so the angle starts at zero; at 15 s the camera has turned 90
    // degrees.
    const double seconds = static_cast<double>(time.get_nanoseconds() - _opened_at_wall_ns) * 1e-9;
    const double angle = TURN_RATE * seconds * std::numbers::pi / 180.0;
    std::normal_distribution<double> noise(0.0, 1.0);
    const auto jitter = [&](double sigma) { return sigma * noise(_random); };
    const Vector3 acceleration{jitter(0.02), -9.80665 + jitter(0.02), jitter(0.02)};
    const Vector3 angular_velocity{jitter(0.05), TURN_RATE + jitter(0.05), jitter(0.05)};
    // A half-angle rotation about y, with the cosine term last; 90 degrees gives the sine and
    // cosine of 45 degrees.
    const Orientation orientation({0.0, std::sin(angle / 2.0), 0.0, std::cos(angle / 2.0)});
    const IMUData imu(acceleration, angular_velocity, Pose(orientation), time);
    // With the magnetometer switched off, the reading carries a default MagnetometerData.
    if (!_script.magnetometer) return SensorsData(imu, MagnetometerData());
    // The horizontal part of the field turns by the same angle in the x–z plane while y stays
    // fixed, each component with noise.
    const Vector3 field{-21.5 * std::sin(angle) + jitter(0.3), 39.8 + jitter(0.3),
                        21.5 * std::cos(angle) + jitter(0.3)};
    return SensorsData(imu, MagnetometerData(field, time));
  }

  mutable std::mutex _mutex;
  std::condition_variable _woken;
  Script _script;
  std::deque<std::string> _log;
  // Calls currently inside a CallScope.
  int _running_calls = 0;
  bool _closed_under_call = false;
  bool _open = false;
  bool _unplugged = false;
  std::uint64_t _generation = 0;  // advances at every opening and closing
  std::optional<InitParameters> _opened_with;
  std::optional<RuntimeParameters> _grabbed_with;
  Resolution _size;
  int _fps = 0;
  std::shared_ptr<const cv::Mat> _pattern;
  std::shared_ptr<const cv::Mat> _surface;
  SteadyClock::time_point _opened_at;
  std::int64_t _opened_at_wall_ns = 0;
  // -1 until the first grab after an opening.
  std::int64_t _frame_index = -1;
  Timestamp _frame_time;
  // Grab attempts since the last opening, compared against grab_fails_from.
  std::int64_t _grabs = 0;
  // A fixed seed makes the noise the same from run to run for the same order of readings.
  std::mt19937 _random{20240611};
};

// Impl is held by a shared pointer, and the members below only forward to it.
SimulatedCamera::SimulatedCamera(Script script)
    : _impl(std::make_shared<Impl>(std::move(script))) {}

SimulatedCamera::~SimulatedCamera() = default;

ERROR_CODE SimulatedCamera::open(const InitParameters& parameters) {
  return _impl->open(parameters);
}
bool SimulatedCamera::is_opened() { return _impl->is_opened(); }
ERROR_CODE SimulatedCamera::grab(const RuntimeParameters& parameters) {
  return _impl->grab(parameters);
}
ERROR_CODE SimulatedCamera::retrieve_image(Mat& image, VIEW view) {
  return _impl->retrieve_image(image, view);
}
ERROR_CODE SimulatedCamera::retrieve_measure(Mat& measure, MEASURE kind) {
  return _impl->retrieve_measure(measure, kind);
}
ERROR_CODE SimulatedCamera::get_sensors_data(SensorsData& data, TIME_REFERENCE reference) {
  return _impl->get_sensors_data(data, reference);
}
ERROR_CODE SimulatedCamera::set_camera_settings(VIDEO_SETTINGS setting, int value) {
  return _impl->set_camera_settings(setting, value);
}
CameraInformation SimulatedCamera::get_camera_information() {
  return _impl->get_camera_information();
}
void SimulatedCamera::close() { _impl->close(); }
void SimulatedCamera::unplug() { _impl->unplug(); }
std::vector<std::string> SimulatedCamera::calls() const { return _impl->calls(); }
std::optional<InitParameters> SimulatedCamera::opened_with() const { return _impl->opened_with(); }
std::optional<RuntimeParameters> SimulatedCamera::grabbed_with() const {
  return _impl->grabbed_with();
}
bool SimulatedCamera::closed_under_running_call() const {
  return _impl->closed_under_running_call();
}

namespace {

class SimulatedBackend final : public Backend {
 public:
  explicit SimulatedBackend(Script script) : _script(std::move(script)) {}

  // Each camera gets a copy of the script as it is now, and the backend keeps only a weak
  // reference to it.
  std::shared_ptr<Device> make_device() override {
    std::lock_guard lock(_mutex);
    auto camera = std::make_shared<SimulatedCamera>(_script);
    _newest = camera;
    return camera;
  }

  Capabilities capabilities() const override {
    std::lock_guard lock(_mutex);
    return _script.capabilities;
  }

  // Only cameras made after this call see the new script.
  void set_script(Script script) {
    std::lock_guard lock(_mutex);
    _script = std::move(script);
  }

  std::shared_ptr<SimulatedCamera> newest() const {
    std::lock_guard lock(_mutex);
    // Null once the newest camera has been destroyed, even if older ones are still alive.
    return _newest.lock();
  }

 private:
  mutable std::mutex _mutex;
  Script _script;
  std::weak_ptr<SimulatedCamera> _newest;
};

std::mutex simulator_mutex;
std::shared_ptr<SimulatedBackend> simulator;

}  // namespace

// A second install keeps the backend object and swaps its script; either way the backend is
// registered again.
void install(Script script) {
  std::lock_guard lock(simulator_mutex);
  if (simulator) {
    simulator->set_script(std::move(script));
  } else {
    simulator = std::make_shared<SimulatedBackend>(std::move(script));
  }
  install_backend(simulator);
}

std::shared_ptr<SimulatedCamera> newest_camera() {
  std::lock_guard lock(simulator_mutex);
  // Null when install has never run.
  return simulator ? simulator->newest() : nullptr;
}

}  // namespace sl::sim
