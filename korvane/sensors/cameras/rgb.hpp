#pragma once
// The USB RGB camera: RGBCameraConfig, its configuration record, and RGBCamera, the driver that
// picks one of the USB cameras that discovery lists, opens it through OpenCV in the configured
// mode (or the best mode it offers when it lacks that one) and publishes its frames as the RGB
// stream of the camera framework. A library user may hand the camera an image callback instead:
// it then works without any device or video tool.

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "korvane/core/config_fields.hpp"
#include "korvane/sensors/cameras/camera_config.hpp"
#include "korvane/sensors/cameras/camera_info_mixin.hpp"
#include "korvane/sensors/cameras/usb_discovery.hpp"

namespace cv {
class VideoCapture;
}

namespace korvane {

// The record of one USB RGB camera: CameraConfig's fields, then jpeg_quality and rtc_port. Both
// are copied into the RGB stream entry that validate() adds when the streams hold none; later
// changes to them reach no stream.
struct RGBCameraConfig : CameraConfig {
  explicit RGBCameraConfig(std::string name, SensorType type = SensorType::CAMERA_RGB)
      : CameraConfig(std::move(name), type) {}

  int jpeg_quality = 90;
  std::optional<int> rtc_port;  // unset: the RGB stream is offered on the bus only

  // CameraConfig's checks, then type CAMERA_RGB, then the RGB stream entry when there is none (on
  // the sensor topic, or "camera/rgb" when that is empty).
  void validate() override;
};

template <>
struct ConfigSchema<RGBCameraConfig> {
  using C = RGBCameraConfig;
  static constexpr std::string_view name = "RGBCameraConfig";
  static constexpr auto fields =
      concat_fields(camera_config_fields<C>(),
                    std::array{config_field<C, &RGBCameraConfig::jpeg_quality>("jpeg_quality"),
                               config_field<C, &RGBCameraConfig::rtc_port>("rtc_port")});
};

// A frame source that replaces the device: a BGR frame, or nothing when none is ready.
using ImageCallback = std::function<std::optional<cv::Mat>()>;

// The USB RGB camera driver.
//
// Made as a std::shared_ptr from a validated RGBCameraConfig, which it shares and into which
// initialize writes the capture mode it settled on. It owns its capture: initialize opens it,
// shutdown releases it, destruction closes one still held. Construction touches no device.
//
// Threads: the lifecycle operations are for one owner thread; the publishing thread reads the
// capture; the camera info handler and stats run on other threads. A read and the release of the
// capture never overlap, so shutdown after a stop whose wait ran out is safe.
class RGBCamera : public CameraInfoMixin {
 public:
  explicit RGBCamera(std::shared_ptr<RGBCameraConfig> config, ImageCallback image_callback = {});
  ~RGBCamera() override;

  // The camera base's initialize, then the camera info service.
  bool initialize(bool create_publisher = true) override;
  // The camera info service first, then the camera base's stop. The device stays open.
  void stop() override;
  // The sensor core's statistics, with "no_frame_since" while reads give no frame.
  nlohmann::ordered_json stats() const override;

  // How long a pass that gave no frame waits when no frame rate paces the loop.
  static constexpr std::chrono::milliseconds EMPTY_PASS_PAUSE{10};

 protected:
  // Chooses, negotiates and opens the device (or only logs, with an image callback). RuntimeError
  // "No USB cameras found" or "Failed to open camera: [...]".
  void _initialize_hardware() override;
  void _setup_camera_parameters();
  std::any _read_data() override;
  std::optional<cv::Mat> _get_stream_frame(StreamType stream_type) override;
  quilnet::Bytes _serialize_data(const std::any& data) override;
  void _publish_loop() override;
  std::optional<StreamType> _get_main_stream() const override;
  nlohmann::ordered_json _get_camera_info_data() override;
  void _cleanup_hardware() override;

 private:
  // One frame from the callback or the device, read into a new buffer; nothing when none came.
  std::optional<cv::Mat> _read_frame();
  void _negotiate_mode(const USBCamera& camera);
  void _open_capture(const USBCamera& camera);
  void _note_frame(bool got_frame);
  std::optional<double> _no_frame_since() const;

  std::shared_ptr<RGBCameraConfig> _rgb_config;
  ImageCallback _image_callback;

  // Guards _capture: held for each read, each set-up and the release.
  mutable std::mutex _capture_mutex;
  std::unique_ptr<cv::VideoCapture> _capture;

  mutable std::mutex _frame_mutex;  // guards _latest_frame
  std::optional<cv::Mat> _latest_frame;

  // Set by initialize before the camera info service exists; read without a lock afterwards.
  std::optional<int> _actual_width;
  std::optional<int> _actual_height;
  std::optional<double> _actual_fps;
  std::optional<USBCamera> _selected_camera;

  // Wall-clock seconds of the first pass of the current run of passes without a frame; 0 while
  // frames come.
  std::atomic<double> _no_frame_since_time{0.0};
};

// Steps of opening, public for their tests.

// The position in `cameras` (non-empty) that `selector` chooses: an integer position; -1 with a
// non-empty `alias`, the last camera that has a path whose final component is `alias` (without
// regard to case), RuntimeError when none has; a "/dev/video..." text, the camera whose device
// path it is. Any other selector, or a path no camera has, gives the first camera, with a warning.
std::size_t _select_camera(const std::vector<USBCamera>& cameras, const DeviceId& selector,
                           const std::string& alias);

}  // namespace korvane
