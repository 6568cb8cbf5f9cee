#include "zed_sdk/camera.hpp"

namespace sl {
namespace {

std::shared_ptr<Device> make_device() {
  const auto backend = installed_backend();
  if (!backend) throw Error("no stereo camera SDK back-end is installed");
  return backend->make_device();
}

}  // namespace

Camera::Camera() : device_(make_device()) {}

Camera::~Camera() {
  if (!closed_) device_->close();
}

ERROR_CODE Camera::open(const InitParameters& parameters) {
  closed_ = false;
  return device_->open(parameters);
}

bool Camera::is_opened() { return device_->is_opened(); }

ERROR_CODE Camera::grab(const RuntimeParameters& parameters) { return device_->grab(parameters); }

ERROR_CODE Camera::retrieve_image(Mat& image, VIEW view) {
  return device_->retrieve_image(image, view);
}

ERROR_CODE Camera::retrieve_measure(Mat& measure, MEASURE kind) {
  return device_->retrieve_measure(measure, kind);
}

ERROR_CODE Camera::get_sensors_data(SensorsData& data, TIME_REFERENCE reference) {
  return device_->get_sensors_data(data, reference);
}

ERROR_CODE Camera::set_camera_settings(VIDEO_SETTINGS setting, int value) {
  return device_->set_camera_settings(setting, value);
}

CameraInformation Camera::get_camera_information() { return device_->get_camera_information(); }

void Camera::close() {
  closed_ = true;
  device_->close();
}

}  // namespace sl
