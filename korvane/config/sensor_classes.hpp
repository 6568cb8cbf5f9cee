#pragma once
// The dotted class paths that sensor launch records name in "_target_". The group defaults, the
// launch record builder and the sensor factory all use these, so a path is spelt once.

#include <string_view>

namespace korvane {

inline constexpr std::string_view RGB_CAMERA_CLASS = "korvane.sensors.cameras.rgb.RGBCamera";
inline constexpr std::string_view RGB_CAMERA_CONFIG_CLASS =
    "korvane.sensors.cameras.rgb.RGBCameraConfig";
inline constexpr std::string_view ZED_CAMERA_CLASS = "korvane.sensors.cameras.zed.ZEDCamera";
inline constexpr std::string_view ZED_CAMERA_CONFIG_CLASS =
    "korvane.sensors.cameras.zed.ZEDCameraConfig";
inline constexpr std::string_view RP_LIDAR_SENSOR_CLASS =
    "korvane.sensors.lidar.rplidar.RPLidarSensor";
inline constexpr std::string_view RP_LIDAR_CONFIG_CLASS =
    "korvane.sensors.lidar.rplidar.RPLidarConfig";

}  // namespace korvane
