/*
 * Forwards each Camera call to a device made by the back-end installed at construction. _closed
 * records whether destruction still has to close that device.
 */
#include "zed_sdk/camera.hpp"

namespace sl {
namespace {

std::shared_ptr<Device> make_device() {
  const auto backend = installed_backend();
  // Thrown because a constructor has no error code to return.
  if (!backend) throw Error("no stereo camera SDK back-end is installed");
  return backend->make_device();
}

}  // namespace

Camera::Camera() : _device(make_device()) {}

Camera::~Camera() {
  // _closed starts true and only open() clears it, so a camera never opened, or closed explicitly
  // since its last open, is not closed again here.
  if (!_closed) _device->close();
}

ERROR_CODE Camera::open(const InitParameters& parameters) {
  _closed = false;
  return _device->open(parameters);
}

bool Camera::is_opened() { return _device->is_opened(); }

ERROR_CODE Camera::grab(const RuntimeParameters& parameters) { return _device->grab(parameters); }

ERROR_CODE Camera::retrieve_image(Mat& image, VIEW view) {
  return _device->retrieve_image(image, view);
}

ERROR_CODE Camera::retrieve_measure(Mat& measure, MEASURE kind) {
  return _device->retrieve_measure(measure, kind);
}

ERROR_CODE Camera::get_sensors_data(SensorsData& data, TIME_REFERENCE reference) {
  return _device->get_sensors_data(data, reference);
}

ERROR_CODE Camera::set_camera_settings(VIDEO_SETTINGS setting, int value) {
  return _device->set_camera_settings(setting, value);
}

CameraInformation Camera::get_camera_information() { return _device->get_camera_information(); }

void Camera::close() {
  _closed = true;
  _device->close();
}

}  // namespace sl
