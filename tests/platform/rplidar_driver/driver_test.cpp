// The driver against the scanner simulator, on a pseudo-terminal and over UDP.

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <numbers>

#include "room.hpp"
#include "rplidar_driver/rplidar_driver.hpp"
#include "simulator_process.hpp"
#include "tests/support/wait.hpp"

namespace rplidar {
namespace {

using namespace std::chrono_literals;
using korvane::testing::wait_until;
using testing::SimulatorProcess;

constexpr double TWO_PI = 2.0 * std::numbers::pi;

// Polls get_scan_data for up to five seconds. The assignment inside the predicate keeps the last
// result, so this returns the first completed rotation, or an empty optional if none arrives in
// time.
std::optional<ScanArrays> next_scan(RplidarDriver& driver) {
  std::optional<ScanArrays> scan;
  wait_until([&] { return (scan = driver.get_scan_data()).has_value(); }, 5s);
  return scan;
}

// Every point must be exactly what the simulator's room puts at that angle: a point decoded from
// corrupted or misaligned bytes cannot pass.
void expect_room_scan(const ScanArrays& scan) {
  // The three arrays are parallel: point i is angles[i], ranges[i] and qualities[i]. All must have
  // the same length before any of them is indexed.
  ASSERT_EQ(scan.angles.size(), scan.ranges.size());
  ASSERT_EQ(scan.angles.size(), scan.qualities.size());
  for (std::size_t i = 0; i < scan.angles.size(); ++i) {
    const double angle = scan.angles[i];
    ASSERT_GE(angle, 0.0);
    ASSERT_LT(angle, TWO_PI);
    // Angles must rise strictly within a rotation, so a repeated or out-of-order sample fails
    // here.
    if (i > 0) {
      ASSERT_GT(angle, scan.angles[i - 1]) << "at point " << i;
    }
    // Turns the radian angle back into the sample's fixed-point form, degrees times 64, and rounds
    // it, so the room is asked at exactly the angle the scanner sent; π/2, for example, gives
    // 5760, which is 90 degrees.
    const double angle_q6 = std::round(angle * 180.0 / std::numbers::pi * 64.0);
    const double expected_mm = rplidar_sim::room_distance_mm(angle_q6 / 64.0);
    // The expected range is the room distance quantised to quarter millimetres, then given in
    // metres: 4500 mm gives 18000 / 4 / 1000 = 4.5 m. The 1e-9 tolerance only absorbs
    // floating-point error, so a neighbouring quantum 0.00025 m away cannot pass.
    ASSERT_NEAR(scan.ranges[i], std::round(expected_mm * 4.0) / 4.0 / 1000.0, 1e-9)
        << "at angle " << angle;
    // Reported qualities are the room quality shifted left by two.
    ASSERT_EQ(scan.qualities[i], rplidar_sim::room_quality(expected_mm) << 2);
  }
}

TEST(RplidarDriverSerial, ConnectsAndReportsDeviceInfoAndGoodHealth) {
  SimulatorProcess simulator;
  RplidarDriver driver(SerialLink{simulator.device(), 1000000});
  ASSERT_TRUE(driver.connect());
  EXPECT_TRUE(driver.is_connected());
  EXPECT_FALSE(driver.is_scanning());

  // The serial comes back as 32 upper-case hex digits, two per byte.
  const auto info = driver.get_device_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->model, 0x18);
  EXPECT_EQ(info->firmware_version, 285);
  EXPECT_EQ(info->hardware_version, 7);
  EXPECT_EQ(info->serial_number, "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");

  const auto health = driver.get_health();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 0);
  EXPECT_EQ(health->error_code, 0);
}

TEST(RplidarDriverSerial, ReportsWarningAndErrorHealthAndRefusedScan) {
  SimulatorProcess simulator({"--health", "warning", "--error-code", "4660"});
  RplidarDriver driver(SerialLink{simulator.device(), 115200});
  ASSERT_TRUE(driver.connect());
  auto health = driver.get_health();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 1);
  EXPECT_EQ(health->error_code, 4660);

  // The health change goes to the already running simulator, so the driver is polled until it
  // reports status 2 rather than read once.
  simulator.control("health error 513");
  ASSERT_TRUE(wait_until(
      [&] {
        health = driver.get_health();
        return health && health->status == 2;
      },
      5s));
  EXPECT_EQ(health->error_code, 513);
  // In protection stop the scanner ignores SCAN.
  EXPECT_FALSE(driver.start_scan());
  // A refused scan leaves the driver idle but still connected.
  EXPECT_FALSE(driver.is_scanning());
  EXPECT_TRUE(driver.is_connected());
}

TEST(RplidarDriverSerial, DeliversFullRotationsOfTheRoom) {
  // With 400 samples per rotation, each delivered scan must hold exactly 400 points and start at
  // angle 0.0.
  SimulatorProcess simulator({"--samples", "400"});
  RplidarDriver driver(SerialLink{simulator.device(), 1000000});
  ASSERT_TRUE(driver.connect());
  ASSERT_TRUE(driver.start_scan());
  EXPECT_TRUE(driver.is_scanning());
  for (int i = 0; i < 3; ++i) {
    const auto scan = next_scan(driver);
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->angles.size(), 400u);
    EXPECT_DOUBLE_EQ(scan->angles.front(), 0.0);
    expect_room_scan(*scan);
    // The doorway: no return within range.
    EXPECT_NE(std::count(scan->ranges.begin(), scan->ranges.end(), 0.0), 0);
  }
  // While scanning, a query throws; after stop_scan no rotation is pending and queries answer
  // again.
  EXPECT_THROW(driver.get_health(), DriverError);  // no queries while scanning
  driver.stop_scan();
  EXPECT_FALSE(driver.is_scanning());
  EXPECT_FALSE(driver.get_scan_data());
  EXPECT_TRUE(driver.get_health());
  // A clean line rejects nothing.
  EXPECT_EQ(driver.rejected_samples(), 0u);
}

TEST(RplidarDriverSerial, RejectsAndCountsCorruptedSamplesAndGarbage) {
  // Corruption and garbage are simulator faults, run with a fixed seed so the run repeats.
  SimulatorProcess simulator({"--corrupt", "--garbage", "--seed", "7"});
  RplidarDriver driver(SerialLink{simulator.device(), 1000000});
  ASSERT_TRUE(driver.connect());
  ASSERT_TRUE(driver.start_scan());
  // At the default 360 samples per rotation, ten rotations must keep more than 3240 points, so at
  // most about a tenth of the samples may be lost.
  std::size_t points = 0;
  for (int i = 0; i < 10; ++i) {
    const auto scan = next_scan(driver);
    ASSERT_TRUE(scan);
    expect_room_scan(*scan);
    points += scan->angles.size();
  }
  EXPECT_GT(driver.rejected_samples(), 0u);
  // Corrupted samples are lost, the rest of each rotation is kept.
  EXPECT_GT(points, 10u * 360u * 9 / 10);
}

TEST(RplidarDriverSerial, DroppedLinkIsDetectedAndTheScannerCanBeReconnected) {
  SimulatorProcess simulator;
  // Held by unique_ptr so the old driver can be destroyed before a new one opens the same path.
  auto driver = std::make_unique<RplidarDriver>(SerialLink{simulator.device(), 1000000});
  ASSERT_TRUE(driver->connect());
  ASSERT_TRUE(driver->start_scan());
  ASSERT_TRUE(next_scan(*driver));

  simulator.control("drop 0.5");
  // The driver must notice the dropped link on its own; once it does, scanning has stopped and no
  // scan is delivered.
  ASSERT_TRUE(wait_until([&] { return !driver->is_connected(); }, 5s));
  EXPECT_FALSE(driver->is_scanning());
  EXPECT_FALSE(driver->get_scan_data());
  driver.reset();

  // The scanner comes back behind the same path, idle.
  driver = std::make_unique<RplidarDriver>(SerialLink{simulator.device(), 1000000});
  // Both connect and get_health are retried until they succeed. DriverError is caught because
  // opening the path may throw while the scanner is still away.
  ASSERT_TRUE(wait_until(
      [&] {
        try {
          return driver->connect() && driver->get_health().has_value();
        } catch (const DriverError&) {
          return false;
        }
      },
      5s));
  ASSERT_TRUE(driver->start_scan());
  const auto scan = next_scan(*driver);
  ASSERT_TRUE(scan);
  expect_room_scan(*scan);
}

// Silence while scanning counts as a lost link, unlike silence while idle in the next test.
TEST(RplidarDriverSerial, SilentScannerCountsAsLostWhileScanning) {
  SimulatorProcess simulator;
  RplidarDriver driver(SerialLink{simulator.device(), 1000000});
  ASSERT_TRUE(driver.connect());
  ASSERT_TRUE(driver.start_scan());
  ASSERT_TRUE(next_scan(driver));
  simulator.control("silent on");
  EXPECT_TRUE(wait_until([&] { return !driver.is_connected(); }, 5s));
  EXPECT_FALSE(driver.is_scanning());
}

TEST(RplidarDriverSerial, SilentScannerGivesNoInfoAndNoScan) {
  SimulatorProcess simulator({"--silent"});
  RplidarDriver driver(SerialLink{simulator.device(), 1000000});
  ASSERT_TRUE(driver.connect());
  // Each query gives an empty optional instead of throwing, and start_scan reports false.
  EXPECT_FALSE(driver.get_device_info());
  EXPECT_FALSE(driver.get_health());
  EXPECT_FALSE(driver.start_scan());
  EXPECT_TRUE(driver.is_connected());  // idle: silence is no loss yet
}

TEST(RplidarDriverSerial, StopAndDisconnectEndABlockedRead) {
  SimulatorProcess simulator;
  RplidarDriver driver(SerialLink{simulator.device(), 1000000});
  ASSERT_TRUE(driver.connect());
  ASSERT_TRUE(driver.start_scan());
  // With the scanner silent, the reader loop keeps calling get_scan_data with nothing to read;
  // stop_scan and disconnect must each end that loop.
  simulator.control("silent on");
  // The reader keeps asking while the driver says it scans; stop_scan must end that at once.
  auto reader = std::async(std::launch::async, [&] {
    while (driver.is_scanning()) driver.get_scan_data();
  });
  driver.stop_scan();
  // The future is checked with wait_for because its destructor would wait for the loop; being
  // ready within five seconds means stop_scan ended the scanning state the loop tests.
  EXPECT_EQ(reader.wait_for(5s), std::future_status::ready);

  simulator.control("silent off");
  ASSERT_TRUE(driver.start_scan());
  simulator.control("silent on");
  // The first reader has already finished, so reassigning the future does not wait. This loop runs
  // while the driver is connected, so only disconnect can end it.
  reader = std::async(std::launch::async, [&] {
    while (driver.is_connected()) driver.get_scan_data();
  });
  driver.disconnect();
  EXPECT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(driver.is_connected());
}

TEST(RplidarDriverSerial, OpenFailuresNameTheDevice) {
  RplidarDriver missing(SerialLink{"/nonexistent/ttyLIDAR", 115200});
  try {
    missing.connect();
    FAIL() << "connect() succeeded";
  } catch (const DriverError& error) {
    // The message carries the path and the system error text for the failed open.
    EXPECT_STREQ(error.what(), "cannot open /nonexistent/ttyLIDAR: No such file or directory");
  }
  EXPECT_FALSE(missing.is_connected());
  // Without a connection, get_health and start_scan throw, while stop_scan and disconnect return
  // without throwing.
  EXPECT_THROW(missing.get_health(), DriverError);
  EXPECT_THROW(missing.start_scan(), DriverError);
  EXPECT_NO_THROW(missing.stop_scan());
  EXPECT_NO_THROW(missing.disconnect());
}

TEST(RplidarDriverUdp, TalksToTheScannerOverDatagrams) {
  SimulatorProcess simulator({}, SimulatorProcess::Transport::udp);
  // Over UDP the scanner is reached on the loopback address at the simulator's port; the default
  // rotation has 360 samples.
  RplidarDriver driver(UdpLink{"127.0.0.1", simulator.udp_port()});
  ASSERT_TRUE(driver.connect());
  const auto health = driver.get_health();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 0);
  ASSERT_TRUE(driver.start_scan());
  const auto scan = next_scan(driver);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->angles.size(), 360u);
  expect_room_scan(*scan);
  // A lost link is detected over datagrams too, within five seconds.
  simulator.control("drop 5");
  EXPECT_TRUE(wait_until([&] { return !driver.is_connected(); }, 5s));
}

TEST(RplidarDriverUdp, BadAddressIsAClearError) {
  // A string that is not an address is refused, and so is 70000, which is above the largest UDP
  // port, 65535.
  RplidarDriver driver(UdpLink{"not-an-address", 8089});
  EXPECT_THROW(driver.connect(), DriverError);
  RplidarDriver bad_port(UdpLink{"127.0.0.1", 70000});
  EXPECT_THROW(bad_port.connect(), DriverError);
}

}  // namespace
}  // namespace rplidar
