#pragma once
// The simulated stereo camera: an SDK back-end that behaves like one attached camera (index 0,
// a serial number of its own) and makes up plausible data.
//
// - Images: the resolution's size (or the script's), a colour pattern that moves a few pixels per
//   frame in the left view, the same pattern shifted by a small disparity in the right view;
//   four channels, blue-green-red-alpha.
// - Depth: a smooth surface between the opening's minimum and maximum distance, in its unit, with
//   a few holes (NaN).
// - Frames are paced at the opened rate: grab waits for the next frame and, when called late,
//   returns the newest one at once. Timestamps grow monotonically from the wall clock at opening.
// - The inertial unit reads gravity and small noise while the camera turns slowly about its
//   vertical axis; the magnetometer reads a field that turns with it, unless it is switched off.
//
// Tests script a camera before it is made: the open result, failing grabs from a given frame on,
// failing sensors readings, an unreadable information field, a setting that throws, calls that
// block for a time, the SDK's optional members; at run time they can unplug it. Every call is
// logged ("grab", "retrieve_image LEFT", "set_camera_settings BRIGHTNESS 0", ...); the log keeps
// the newest call_log_capacity calls.
//
// Thread-safe: every call may come from any thread. A call never holds the camera's lock while it
// blocks or waits for a frame, and close() wakes a grab that waits for one.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zed_sdk/backend.hpp"

namespace sl::sim {

enum class Call {
  OPEN,
  IS_OPENED,
  GRAB,
  RETRIEVE_IMAGE,
  RETRIEVE_MEASURE,
  GET_SENSORS_DATA,
  SET_CAMERA_SETTINGS,
  GET_CAMERA_INFORMATION,
  CLOSE,
};
std::string_view to_string(Call call);

struct Script {
  std::uint32_t serial_number = 40051234;
  // What open() returns instead of opening; the camera stays closed unless it is SUCCESS.
  std::optional<ERROR_CODE> open_result;
  // Image size in place of the resolution's own.
  std::optional<Resolution> image_size;
  // Grabs fail with grab_failure from this one on (0 = the first).
  std::optional<std::int64_t> grab_fails_from;
  ERROR_CODE grab_failure = ERROR_CODE::CAMERA_NOT_DETECTED;
  bool sensors_data_fails = false;
  bool magnetometer = true;
  std::optional<InformationField> unreadable_information;
  std::optional<VIDEO_SETTINGS> throwing_setting;
  // Calls that block for a time before they do their work.
  std::map<Call, std::chrono::milliseconds> blocking;
  Capabilities capabilities;
};

class SimulatedCamera final : public Device {
 public:
  explicit SimulatedCamera(Script script);
  ~SimulatedCamera() override;

  ERROR_CODE open(const InitParameters& parameters) override;
  bool is_opened() override;
  ERROR_CODE grab(const RuntimeParameters& parameters) override;
  ERROR_CODE retrieve_image(Mat& image, VIEW view) override;
  ERROR_CODE retrieve_measure(Mat& measure, MEASURE kind) override;
  ERROR_CODE get_sensors_data(SensorsData& data, TIME_REFERENCE reference) override;
  ERROR_CODE set_camera_settings(VIDEO_SETTINGS setting, int value) override;
  CameraInformation get_camera_information() override;
  void close() override;

  // From now on grabs and sensors readings fail with CAMERA_NOT_DETECTED.
  void unplug();
  std::vector<std::string> calls() const;
  // The parameters of the last successful opening, and of the last grab.
  std::optional<InitParameters> opened_with() const;
  std::optional<RuntimeParameters> grabbed_with() const;
  // True once close() began while another call was still running.
  bool closed_under_running_call() const;

  static constexpr std::size_t call_log_capacity = 10000;
  static constexpr int disparity = 8;  // pixels between the left and right view

 private:
  class Impl;
  std::shared_ptr<Impl> _impl;
};

// Installs the simulated back-end with `script` for the cameras made from then on (again: replaces
// the script). The script's capabilities are the SDK's.
void install(Script script = {});
// The newest simulated camera still alive, or null.
std::shared_ptr<SimulatedCamera> newest_camera();

}  // namespace sl::sim
