#pragma once
// The korvane library: the sensor service of a mobile robot, for programs that run the robot's
// sensors themselves instead of through `korvane launch`. Including this header starts nothing,
// loads no sensor driver and logs nothing.
//
// Public names: SensorManager, BaseSensor, get_robot_config, get_default_config,
// SUPPORTED_ROBOTS, and the library's version.

#include <string_view>

#include "korvane/config/base.hpp"
#include "korvane/config/robots.hpp"
#include "korvane/core/base.hpp"
#include "korvane/sensor_manager.hpp"

namespace korvane {

inline constexpr std::string_view version = "2.0.0";

}  // namespace korvane
