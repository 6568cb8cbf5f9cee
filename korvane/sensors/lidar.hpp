#pragma once
// The lidar package: BaseLidarSensor, LidarConfig, BaseLidar2DSensor, Lidar2DConfig, LidarScan2D,
// RPLidarConfig, RPLidarSensor.

#include "korvane/sensors/lidar/base.hpp"
#include "korvane/sensors/lidar/lidar2d.hpp"
#include "korvane/sensors/lidar/rplidar.hpp"
