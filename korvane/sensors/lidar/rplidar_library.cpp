// Whether the scanner driver library is part of this build, decided once, on first use.

#include "korvane/sensors/lidar/rplidar.hpp"
#include "korvane/utils/log.hpp"

#ifndef KORVANE_RPLIDAR_DRIVER_AVAILABLE
#define KORVANE_RPLIDAR_DRIVER_AVAILABLE 1
#endif

namespace korvane {
namespace {

bool load_scanner_library() {
  if (KORVANE_RPLIDAR_DRIVER_AVAILABLE) return true;
  log::warning(
      "RPLiDAR driver library not available. Build with -DKORVANE_WITH_RPLIDAR_DRIVER=ON to "
      "enable the RPLiDAR sensor.");
  return false;
}

}  // namespace

bool rplidar_available() {
  static const bool available = load_scanner_library();
  return available;
}

}  // namespace korvane
