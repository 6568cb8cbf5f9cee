#include "zed_sdk/camera_information.hpp"

#include <array>
#include <string>
#include <string_view>

namespace sl {
namespace detail {

void InformationRecord::check(InformationField field) const {
  static constexpr std::array<std::string_view, 9> names = {
      "camera_model",           "serial_number",   "firmware_version", "resolution", "fps",
      "calibration_parameters", "camera_baseline", "left_cam",         "right_cam"};
  if (unreadable == field) {
    throw Error("cannot read " + std::string(names[static_cast<std::size_t>(field)]) +
                " from the camera");
  }
}

}  // namespace detail

double CalibrationParameters::get_camera_baseline() const {
  record_->check(InformationField::CAMERA_BASELINE);
  return record_->facts.baseline;
}

CameraParameters CalibrationParameters::left_cam() const {
  record_->check(InformationField::LEFT_CAM);
  return record_->facts.left_cam;
}

CameraParameters CalibrationParameters::right_cam() const {
  record_->check(InformationField::RIGHT_CAM);
  return record_->facts.right_cam;
}

std::uint32_t CameraConfiguration::firmware_version() const {
  record_->check(InformationField::FIRMWARE_VERSION);
  return record_->facts.firmware_version;
}

Resolution CameraConfiguration::resolution() const {
  record_->check(InformationField::RESOLUTION);
  return record_->facts.resolution;
}

int CameraConfiguration::fps() const {
  record_->check(InformationField::FPS);
  return record_->facts.fps;
}

CalibrationParameters CameraConfiguration::calibration_parameters() const {
  record_->check(InformationField::CALIBRATION_PARAMETERS);
  return CalibrationParameters(record_);
}

CameraInformation::CameraInformation(CameraFacts facts, std::optional<InformationField> unreadable)
    : record_(std::make_shared<const detail::InformationRecord>(
          detail::InformationRecord{facts, unreadable})) {}

MODEL CameraInformation::camera_model() const {
  record_->check(InformationField::CAMERA_MODEL);
  return record_->facts.camera_model;
}

std::uint32_t CameraInformation::serial_number() const {
  record_->check(InformationField::SERIAL_NUMBER);
  return record_->facts.serial_number;
}

}  // namespace sl
