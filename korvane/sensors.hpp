#pragma once
// The sensor drivers of the library with their configurations: the camera drivers and
// RPLidarSensor with RPLidarConfig.

#include "korvane/sensors/cameras.hpp"
#include "korvane/sensors/lidar/rplidar.hpp"
