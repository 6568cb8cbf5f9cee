#pragma once
// What the scanner reports about itself.

#include <string>

namespace rplidar {

struct DeviceInfo {
  int model = 0;
  int firmware_version = 0;  // major << 8 | minor
  int hardware_version = 0;
  std::string serial_number;  // 32 hex digits, least significant byte first
};

struct HealthInfo {
  int status = 0;  // 0 good, 1 warning, 2 error
  int error_code = 0;
};

}  // namespace rplidar
