#pragma once
// What a camera reports about itself: model, serial number, firmware, the mode it opened in and
// its calibration. A back-end may mark one fact as unreadable; reading it (and, for a group such
// as the calibration, reading the group) throws sl::Error. Copies share the facts; any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "zed_sdk/types.hpp"

namespace sl {

// Intrinsics of one view, in pixels.
struct CameraParameters {
  double fx = 0.0;
  double fy = 0.0;
  double cx = 0.0;
  double cy = 0.0;
};

enum class InformationField {
  CAMERA_MODEL,
  SERIAL_NUMBER,
  FIRMWARE_VERSION,
  RESOLUTION,
  FPS,
  CALIBRATION_PARAMETERS,
  CAMERA_BASELINE,
  LEFT_CAM,
  RIGHT_CAM,
};

struct CameraFacts {
  MODEL camera_model = MODEL::SIMULATED;
  std::uint32_t serial_number = 0;
  std::uint32_t firmware_version = 0;
  Resolution resolution;
  int fps = 0;
  double baseline = 0.0;  // in the camera's coordinate unit
  CameraParameters left_cam;
  CameraParameters right_cam;
};

namespace detail {
struct InformationRecord {
  CameraFacts facts;
  std::optional<InformationField> unreadable;
  // Throws sl::Error when `field` is the unreadable one.
  void check(InformationField field) const;
};
}  // namespace detail

class CalibrationParameters {
 public:
  double get_camera_baseline() const;
  CameraParameters left_cam() const;
  CameraParameters right_cam() const;

 private:
  friend class CameraConfiguration;
  explicit CalibrationParameters(std::shared_ptr<const detail::InformationRecord> record)
      : _record(std::move(record)) {}
  std::shared_ptr<const detail::InformationRecord> _record;
};

class CameraConfiguration {
 public:
  std::uint32_t firmware_version() const;
  Resolution resolution() const;
  int fps() const;
  CalibrationParameters calibration_parameters() const;

 private:
  friend class CameraInformation;
  explicit CameraConfiguration(std::shared_ptr<const detail::InformationRecord> record)
      : _record(std::move(record)) {}
  std::shared_ptr<const detail::InformationRecord> _record;
};

class CameraInformation {
 public:
  explicit CameraInformation(CameraFacts facts,
                             std::optional<InformationField> unreadable = std::nullopt);

  MODEL camera_model() const;
  std::uint32_t serial_number() const;
  CameraConfiguration camera_configuration() const { return CameraConfiguration(_record); }

 private:
  std::shared_ptr<const detail::InformationRecord> _record;
};

}  // namespace sl
