/*
 * Gives read access to one immutable record of camera facts. CameraInformation builds the record
 * once; CameraConfiguration and CalibrationParameters are views that hold the same shared pointer,
 * so every copy reads the same facts. Each getter first calls check with its own field, which
 * throws sl::Error naming that field when the back-end marked it unreadable; otherwise the getter
 * returns the stored value.
 */
#include "zed_sdk/camera_information.hpp"

#include <array>
#include <string>
#include <string_view>

namespace sl {
namespace detail {

void InformationRecord::check(InformationField field) const {
  // Indexed by the InformationField value, so this order must match the enumeration's.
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
  _record->check(InformationField::CAMERA_BASELINE);
  return _record->facts.baseline;
}

CameraParameters CalibrationParameters::left_cam() const {
  _record->check(InformationField::LEFT_CAM);
  return _record->facts.left_cam;
}

CameraParameters CalibrationParameters::right_cam() const {
  _record->check(InformationField::RIGHT_CAM);
  return _record->facts.right_cam;
}

std::uint32_t CameraConfiguration::firmware_version() const {
  _record->check(InformationField::FIRMWARE_VERSION);
  return _record->facts.firmware_version;
}

Resolution CameraConfiguration::resolution() const {
  _record->check(InformationField::RESOLUTION);
  return _record->facts.resolution;
}

int CameraConfiguration::fps() const {
  _record->check(InformationField::FPS);
  return _record->facts.fps;
}

CalibrationParameters CameraConfiguration::calibration_parameters() const {
  // This group check stops an unreadable calibration from yielding a view at all, while an
  // unreadable baseline only makes get_camera_baseline throw.
  _record->check(InformationField::CALIBRATION_PARAMETERS);
  return CalibrationParameters(_record);
}

CameraInformation::CameraInformation(CameraFacts facts, std::optional<InformationField> unreadable)
    : _record(std::make_shared<const detail::InformationRecord>(
          detail::InformationRecord{facts, unreadable})) {}

MODEL CameraInformation::camera_model() const {
  _record->check(InformationField::CAMERA_MODEL);
  return _record->facts.camera_model;
}

std::uint32_t CameraInformation::serial_number() const {
  _record->check(InformationField::SERIAL_NUMBER);
  return _record->facts.serial_number;
}

}  // namespace sl
