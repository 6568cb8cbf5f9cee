#pragma once
// The stereo depth camera: ZEDCameraConfig and ZEDCamera, which opens the camera through the
// stereo camera SDK, publishes its left and right colour streams through the camera framework and
// its depth map on the bus, publishes IMU messages from a thread of its own, applies the camera
// controls and reports the camera's calibration in camera info replies.

#include <any>
#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include "korvane/sensors/cameras/camera_info_mixin.hpp"
#include "korvane/utils/thread.hpp"
#include "zed_sdk/camera.hpp"

namespace korvane {

// True when this process has a stereo camera SDK back-end. Decided on the first call, when the
// sensor drivers load: KORVANE_ZED_SDK=simulated selects the simulated camera (which then says,
// once, that its data is synthetic); unset or empty means no SDK, logged once as a warning; any
// other value throws ValueError naming it.
bool zed_available();

// Which camera to open: an index among the attached cameras, or a serial number written as a
// decimal integer.
using ZEDCameraId = DeviceId;

// Configuration of the stereo camera: the CameraConfig fields, then these. validate() forces the
// type to CAMERA_RGBD, adds the left, right and depth streams the caller did not give (after the
// caller's), and checks the resolution and depth mode names. No ranges are checked.
struct ZEDCameraConfig : CameraConfig {
  ZEDCameraConfig(std::string name, SensorType type);

  ZEDCameraId camera_id = 0;
  std::string resolution = "HD1080";  // SVGA, HD720, HD1080, HD1200, HD2K
  std::string depth_mode = "NEURAL";  // PERFORMANCE, QUALITY, ULTRA, NEURAL
  double depth_min = 0.3;
  double depth_max = 20.0;
  int depth_stabilization = 1;
  std::string coordinate_units = "METER";
  std::string coordinate_system = "IMAGE";
  bool enable_right_side_measure = false;
  bool enable_image_enhancement = true;
  bool enable_fill_mode = true;
  int confidence_threshold = 50;
  int texture_confidence_threshold = 100;
  bool enable_imu = true;
  int imu_rate = 100;                     // Hz
  std::string imu_topic;                  // empty: "imu/" and the sensor name
  std::string imu_reference = "current";  // "image" in any letter case: the image's time
  int brightness = -1;                    // video settings: applied when 0 or more
  int contrast = -1;
  int hue = -1;
  int saturation = -1;
  int sharpness = -1;
  int gamma = -1;
  int gain = -1;           // read by nothing
  int exposure = -1;       // read by nothing
  int exposure_time = -1;  // this and the next four only where the SDK offers them
  int analog_gain = -1;
  int digital_gain = -1;
  int exposure_compensation = -1;
  int denoising = -1;
  int whitebalance_temperature = -1;
  bool whitebalance_auto = true;
  bool auto_exposure_gain = true;
  int led_status = -1;

  void validate() override;

 private:
  void _setup_default_streams();
  void _validate_settings() const;
};

// The record's fields in construction order, for launch records.
template <class Config>
constexpr auto zed_camera_config_fields() {
  using C = ZEDCameraConfig;
  return concat_fields(
      camera_config_fields<Config>(),
      std::array{
          config_field<Config, &C::camera_id>("camera_id"),
          config_field<Config, &C::resolution>("resolution"),
          config_field<Config, &C::depth_mode>("depth_mode"),
          config_field<Config, &C::depth_min>("depth_min"),
          config_field<Config, &C::depth_max>("depth_max"),
          config_field<Config, &C::depth_stabilization>("depth_stabilization"),
          config_field<Config, &C::coordinate_units>("coordinate_units"),
          config_field<Config, &C::coordinate_system>("coordinate_system"),
          config_field<Config, &C::enable_right_side_measure>("enable_right_side_measure"),
          config_field<Config, &C::enable_image_enhancement>("enable_image_enhancement"),
          config_field<Config, &C::enable_fill_mode>("enable_fill_mode"),
          config_field<Config, &C::confidence_threshold>("confidence_threshold"),
          config_field<Config, &C::texture_confidence_threshold>("texture_confidence_threshold"),
          config_field<Config, &C::enable_imu>("enable_imu"),
          config_field<Config, &C::imu_rate>("imu_rate"),
          config_field<Config, &C::imu_topic>("imu_topic"),
          config_field<Config, &C::imu_reference>("imu_reference"),
          config_field<Config, &C::brightness>("brightness"),
          config_field<Config, &C::contrast>("contrast"),
          config_field<Config, &C::hue>("hue"),
          config_field<Config, &C::saturation>("saturation"),
          config_field<Config, &C::sharpness>("sharpness"),
          config_field<Config, &C::gamma>("gamma"),
          config_field<Config, &C::gain>("gain"),
          config_field<Config, &C::exposure>("exposure"),
          config_field<Config, &C::exposure_time>("exposure_time"),
          config_field<Config, &C::analog_gain>("analog_gain"),
          config_field<Config, &C::digital_gain>("digital_gain"),
          config_field<Config, &C::exposure_compensation>("exposure_compensation"),
          config_field<Config, &C::denoising>("denoising"),
          config_field<Config, &C::whitebalance_temperature>("whitebalance_temperature"),
          config_field<Config, &C::whitebalance_auto>("whitebalance_auto"),
          config_field<Config, &C::auto_exposure_gain>("auto_exposure_gain"),
          config_field<Config, &C::led_status>("led_status"),
      });
}

template <>
struct ConfigSchema<ZEDCameraConfig> {
  static constexpr std::string_view name = "ZEDCameraConfig";
  static constexpr auto fields = zed_camera_config_fields<ZEDCameraConfig>();
};

// The stereo depth camera.
//
// Owns the SDK camera (opened by initialize, closed only by shutdown's clean-up), the SDK
// containers, the newest frames of its streams, the IMU publisher and the IMU thread
// "ZED-IMU-<name>" beside the publishing thread "Sensor-<name>". Made as a shared_ptr from a
// validated configuration, whose stream switches and WebRTC ports the constructor overwrites;
// RuntimeError "ZED SDK not available" when the process has no SDK back-end, before anything is
// changed.
//
// Threads: lifecycle operations from one owner thread. The publishing thread, the IMU thread and
// the camera info handler call the SDK camera concurrently, each holding _zed_lock shared for the
// duration of a call; closing takes it exclusively, so the camera is never closed under a running
// call. Both threads hold the camera object while they run, and each IMU run has its own flag, so
// a thread that outlived stop's 2.0 s wait ends on its own and never meets a later run.
class ZEDCamera : public CameraInfoMixin {
 public:
  explicit ZEDCamera(std::shared_ptr<ZEDCameraConfig> config,
                     std::optional<int> left_rtc_port = std::nullopt,
                     std::optional<int> right_rtc_port = std::nullopt, bool enable_left_rgb = true,
                     bool enable_right_rgb = false, bool enable_depth = true);
  ~ZEDCamera() override;

  // The camera framework's initialize, then the IMU publisher (when enable_imu and a node exist;
  // in every publish mode) and the camera info service.
  bool initialize(bool create_publisher = true) override;
  // The publishing thread, then the IMU thread when there is an IMU publisher.
  void start() override;
  // Ends the IMU thread (2.0 s wait), removes the camera info service, then the framework's stop.
  void stop() override;

  static constexpr double IMU_RATE_CEILING = 400.0;  // Hz, for an unpaced IMU loop
  static constexpr double FAILED_GRAB_PAUSE = 0.01;  // seconds, for an unpaced publishing loop

 protected:
  // Opens the camera with the configured settings and applies the controls. A failure once the
  // camera is open closes it before the error propagates; an earlier camera is closed first.
  void _initialize_hardware() override;
  // Closes and drops the SDK camera, waiting for calls under way.
  void _cleanup_hardware() override;
  // true when a frame set was grabbed and the enabled streams stored; nothing otherwise.
  std::any _read_data() override;
  std::optional<cv::Mat> _get_stream_frame(StreamType stream_type) override;
  // Always empty: this camera publishes per stream.
  quilnet::Bytes _serialize_data(const std::any& data) override;
  void _publish_loop() override;
  // The depth frame message (depth_scale 1000.0) on the DEPTH bus publisher, when there is one.
  void _publish_depth_zenoh_only(const cv::Mat& depth_data);
  void _imu_loop(const std::atomic<bool>& running);
  void _apply_camera_controls();
  sl::RESOLUTION _get_resolution_enum() const;
  sl::DEPTH_MODE _get_depth_mode_enum() const;
  sl::UNIT _get_coordinate_units_enum() const;
  sl::COORDINATE_SYSTEM _get_coordinate_system_enum() const;
  static sl::TIME_REFERENCE _get_time_reference_enum(const std::string& reference);
  std::optional<StreamType> _get_main_stream() const override;
  std::int64_t _get_stream_timestamp(StreamType stream_type) override;
  nlohmann::ordered_json _get_camera_info_data() override;

  std::string _imu_topic() const;

  std::shared_ptr<ZEDCameraConfig> _zed_config;  // the same object as _config
  std::unique_ptr<sl::Camera> _zed;              // guarded by _zed_lock
  mutable std::shared_mutex _zed_lock;
  std::optional<sl::InitParameters> _init_params;
  std::optional<sl::RuntimeParameters> _runtime_params;
  // Publishing thread only.
  sl::Mat _left_image;
  sl::Mat _right_image;
  sl::Mat _depth_map;
  std::optional<cv::Mat> _latest_left;
  std::optional<cv::Mat> _latest_right;
  std::optional<cv::Mat> _latest_depth;
  std::int64_t _latest_left_timestamp = 0;
  std::int64_t _latest_right_timestamp = 0;
  std::int64_t _latest_depth_timestamp = 0;
  // IMU thread only.
  sl::SensorsData _sensors_data;
  OwnedThread _imu_thread;
  std::shared_ptr<std::atomic<bool>> _imu_running;  // a new flag for every run
  std::shared_ptr<quilnet::Publisher> _imu_publisher;

 private:
  // Runs the IMU loop; an error that ends it is reported and counted, and a running sensor
  // becomes ERROR.
  void _run_imu_thread(const std::atomic<bool>& running);
  // Retrieves a colour view into `container` and keeps a copy of its first three channels.
  void _store_view(sl::VIEW view, sl::Mat& container, std::optional<cv::Mat>& latest,
                   std::int64_t& timestamp);
  bool _stream_enabled(StreamType stream_type) const;
};

}  // namespace korvane
