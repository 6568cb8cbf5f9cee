// A build whose scanner driver library is missing: the configuration still validates, the sensor
// refuses to be built.

#include <gtest/gtest.h>

#include "korvane/sensors/lidar.hpp"
#include "korvane/utils/errors.hpp"

namespace korvane {
namespace {

TEST(RPLidarWithoutDriver, ConfigurationBuildsButTheSensorIsRefused) {
  EXPECT_FALSE(RPLIDAR_AVAILABLE);
  const auto config =
      rplidar_config_from_json({{"name", "rplidar"}, {"type", "LIDAR"}, {"udp_ip", "10.0.0.2"}});
  try {
    RPLidarSensor sensor(config);
    FAIL() << "the sensor was built without its driver library";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("not available"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace korvane
