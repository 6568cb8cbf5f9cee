#pragma once
// Camera: one stereo camera of the installed back-end.

#include <atomic>
#include <memory>

#include "zed_sdk/backend.hpp"

namespace sl {

// Made closed; open() opens it, close() or destruction closes it (destruction only when close()
// has not been called since the last open()). Every member may be called from
// any thread, concurrently (the back-end's devices are thread-safe), but the camera must not be
// closed or destroyed while another thread is inside one of its calls.
class Camera {
 public:
  // Throws sl::Error when no back-end is installed.
  Camera();
  ~Camera();
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  // Opening an open camera closes it first.
  ERROR_CODE open(const InitParameters& parameters);
  bool is_opened();
  // Waits for the next frame set; SUCCESS when it is ready to retrieve.
  ERROR_CODE grab(const RuntimeParameters& parameters = {});
  ERROR_CODE retrieve_image(Mat& image, VIEW view = VIEW::LEFT);
  ERROR_CODE retrieve_measure(Mat& measure, MEASURE kind = MEASURE::DEPTH);
  ERROR_CODE get_sensors_data(SensorsData& data, TIME_REFERENCE reference);
  ERROR_CODE set_camera_settings(VIDEO_SETTINGS setting, int value);
  CameraInformation get_camera_information();
  void close();

 private:
  std::shared_ptr<Device> _device;
  std::atomic<bool> _closed{true};
};

}  // namespace sl
