#pragma once
// The parameters of opening a camera and of each grab.

#include <cstdint>

#include "zed_sdk/types.hpp"

namespace sl {

// Which camera to open: by its index among the attached ones, or by its serial number.
struct InputType {
  enum class Kind { CAMERA_ID, SERIAL_NUMBER };
  Kind kind = Kind::CAMERA_ID;
  std::int64_t value = 0;
  bool operator==(const InputType&) const = default;
};

struct InitParameters {
  RESOLUTION camera_resolution = RESOLUTION::HD720;
  int camera_fps = 0;  // 0: the resolution's own rate
  DEPTH_MODE depth_mode = DEPTH_MODE::PERFORMANCE;
  UNIT coordinate_units = UNIT::METER;
  COORDINATE_SYSTEM coordinate_system = COORDINATE_SYSTEM::IMAGE;
  double depth_minimum_distance = 0.3;  // in coordinate_units
  double depth_maximum_distance = 20.0;
  int depth_stabilization = 1;
  bool enable_right_side_measure = false;
  bool enable_image_enhancement = true;
  InputType input;

  void set_from_camera_id(int id) { input = {InputType::Kind::CAMERA_ID, id}; }
  void set_from_serial_number(std::uint32_t serial_number) {
    input = {InputType::Kind::SERIAL_NUMBER, serial_number};
  }
};

struct RuntimeParameters {
  int confidence_threshold = 95;
  int texture_confidence_threshold = 100;
  bool enable_fill_mode = false;
};

}  // namespace sl
