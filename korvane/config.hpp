#pragma once
// The sensor configuration package: SensorGroupConfig, RobotSensorsConfig, get_default_config,
// get_robot_config and SUPPORTED_ROBOTS. The loader is not part of it: include
// "korvane/config/loader.hpp" for files and overrides.

#include "korvane/config/base.hpp"
#include "korvane/config/robots.hpp"
