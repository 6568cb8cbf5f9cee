// A build whose scanner driver library is missing: the configuration still validates, the sensor
// refuses to be built.

#include <gtest/gtest.h>

#include "korvane/sensors/lidar.hpp"
#include "korvane/utils/errors.hpp"
#include "tests/support/log_capture.hpp"

namespace korvane {
namespace {

using testing::LogCapture;

TEST(RPLidarWithoutDriver, ConfigurationBuildsButTheSensorIsRefused) {
  LogCapture log;
  EXPECT_FALSE(rplidar_available());
  EXPECT_FALSE(rplidar_available());
  ASSERT_EQ(log.lines().size(), 1u);  // the hint is logged once, when first asked
  EXPECT_EQ(log.lines()[0].level, spdlog::level::warn);
  const auto config = config_from_json<RPLidarConfig>(
      {{"name", "rplidar"}, {"type", "LIDAR"}, {"udp_ip", "10.0.0.2"}});
  try {
    RPLidarSensor sensor(config);
    FAIL() << "the sensor was built without its driver library";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("not available"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace korvane
