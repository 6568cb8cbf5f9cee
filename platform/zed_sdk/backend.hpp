#pragma once
// The SDK's back-end: what a Camera talks to. A process has at most one installed back-end (the
// vendor's library, or the simulated camera); without one the SDK is not available and no Camera
// can be made.

#include <memory>

#include "zed_sdk/camera_information.hpp"
#include "zed_sdk/mat.hpp"
#include "zed_sdk/parameters.hpp"
#include "zed_sdk/sensors_data.hpp"
#include "zed_sdk/types.hpp"

namespace sl {

// One camera of a back-end. Every member may be called from any thread, concurrently with the
// others; close() of a device under a running call is the caller's to avoid.
class Device {
 public:
  virtual ~Device() = default;
  virtual ERROR_CODE open(const InitParameters& parameters) = 0;
  virtual bool is_opened() = 0;
  virtual ERROR_CODE grab(const RuntimeParameters& parameters) = 0;
  virtual ERROR_CODE retrieve_image(Mat& image, VIEW view) = 0;
  virtual ERROR_CODE retrieve_measure(Mat& measure, MEASURE kind) = 0;
  virtual ERROR_CODE get_sensors_data(SensorsData& data, TIME_REFERENCE reference) = 0;
  virtual ERROR_CODE set_camera_settings(VIDEO_SETTINGS setting, int value) = 0;
  // Throws sl::Error when the camera is not open.
  virtual CameraInformation get_camera_information() = 0;
  virtual void close() = 0;
};

// The members that only some SDKs have.
struct Capabilities {
  bool neural = true;         // DEPTH_MODE::NEURAL
  bool neural_light = true;   // DEPTH_MODE::NEURAL_LIGHT
  bool neural_plus = true;    // DEPTH_MODE::NEURAL_PLUS
  bool exposure_time = true;  // VIDEO_SETTINGS::EXPOSURE_TIME and the four settings after it

  // Whether an SDK with these capabilities has the member.
  bool offers(DEPTH_MODE mode) const;
  bool offers(VIDEO_SETTINGS setting) const;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::shared_ptr<Device> make_device() = 0;
  virtual Capabilities capabilities() const = 0;
};

// Installs the process's back-end, replacing any earlier one (cameras already made keep theirs).
void install_backend(std::shared_ptr<Backend> backend);
std::shared_ptr<Backend> installed_backend();
bool is_available();

// Whether the SDK in use has the member; false without a back-end.
bool offers(DEPTH_MODE mode);
bool offers(VIDEO_SETTINGS setting);

}  // namespace sl
