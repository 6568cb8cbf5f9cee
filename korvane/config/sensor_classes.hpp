#pragma once
// The dotted class paths that sensor launch records name in "_target_". The group defaults, the
// launch record builder and the sensor factory all use these, so a path is spelt once.

#include <string_view>

namespace korvane {

inline constexpr std::string_view kRGBCameraClass = "korvane.sensors.cameras.rgb.RGBCamera";
inline constexpr std::string_view kRGBCameraConfigClass =
    "korvane.sensors.cameras.rgb.RGBCameraConfig";
inline constexpr std::string_view kZEDCameraClass = "korvane.sensors.cameras.zed.ZEDCamera";
inline constexpr std::string_view kZEDCameraConfigClass =
    "korvane.sensors.cameras.zed.ZEDCameraConfig";
inline constexpr std::string_view kRPLidarSensorClass =
    "korvane.sensors.lidar.rplidar.RPLidarSensor";
inline constexpr std::string_view kRPLidarConfigClass =
    "korvane.sensors.lidar.rplidar.RPLidarConfig";

}  // namespace korvane
