// The 2D lidar sensor: point counts, simulated scans, the scan callback, the median filter and
// the lidar scan message (writer and reader).

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "korvane/sensors/lidar.hpp"
#include "korvane/utils/errors.hpp"
#include "quilnet/serialization.hpp"
#include "tests/support/log_capture.hpp"

namespace korvane {
namespace {

namespace ser = quilnet::serialization;

// The defaults, 0.25° over −180..180, give 1441 points.
std::shared_ptr<Lidar2DConfig> config_2d(double resolution = 0.25, double angle_min = -180.0,
                                         double angle_max = 180.0) {
  Lidar2DConfig config("lidar", SensorType::LIDAR);
  config.resolution = resolution;
  config.angle_min = angle_min;
  config.angle_max = angle_max;
  return make_validated(std::move(config));
}

// Opens the hooks that the sensor's own threads call.
class Lidar2D : public BaseLidar2DSensor {
 public:
  using BaseLidar2DSensor::_filter_scan;
  using BaseLidar2DSensor::_initialize_hardware;
  using BaseLidar2DSensor::_num_points;
  using BaseLidar2DSensor::_serialize_data;
  using BaseLidar2DSensor::BaseLidar2DSensor;
  // _read_data returns std::any; any_cast throws if it is empty, so read_is_empty is the way to
  // check for no scan.
  LidarScan2D read() { return std::any_cast<LidarScan2D>(_read_data()); }
  bool read_is_empty() { return !_read_data().has_value(); }
};

TEST(BaseLidar2DSensor, PointCountComesFromTheRadianField) {
  struct Case {
    double resolution, angle_min, angle_max;
    long long points;
  };
  // Counts come from the radian copies. 360/0.25 = 1440 and 1440+1 = 1441; 360/0.7 = 514.28, cut
  // to 514, plus 1 is 515. For 0.9 the expected 400 rather than 401 implies the radian quotient
  // falls just below 400 before it is cut.
  for (const auto& c : {Case{0.25, -180, 180, 1441}, Case{0.9, -180, 180, 400},
                        Case{0.45, -180, 180, 800}, Case{0.7, 0, 360, 515}}) {
    EXPECT_EQ(Lidar2D(config_2d(c.resolution, c.angle_min, c.angle_max))._num_points, c.points)
        << c.resolution;
  }
  // A reversed field (10 to −10) gives a count of zero or less.
  EXPECT_LE(Lidar2D(config_2d(1.0, 10, -10))._num_points, 0);
  // Resolution 0 fails at construction, not at the first read.
  EXPECT_THROW(Lidar2D{config_2d(0.0)}, ValueError);
}

TEST(BaseLidar2DSensor, SimulatedScanShowsAnObjectInTheSecondQuarter) {
  Lidar2D sensor(config_2d());
  const LidarScan2D scan = sensor.read();
  ASSERT_EQ(scan.ranges.size(), 1441u);
  for (std::size_t i = 0; i < 1441; ++i) {
    // 1440/4 = 360, so indices 360..719 cover the second quarter of the field. Every other point
    // is 12.0, the same value as range_max.
    if (i >= 360 && i < 720) {
      EXPECT_NEAR(scan.ranges[i], 2.0, 1.0) << i;
    } else {
      EXPECT_EQ(scan.ranges[i], 12.0) << i;
    }
  }
  const double mean =
      std::accumulate(scan.ranges.begin() + 360, scan.ranges.begin() + 720, 0.0) / 360;
  EXPECT_NEAR(mean, 2.0, 0.05);
  EXPECT_EQ(scan.angle_min, -3.141592653589793);
  EXPECT_EQ(scan.angle_max, 3.141592653589793);
  // 0.25° in radians.
  EXPECT_EQ(scan.angle_increment, 0.004363323129985824);
  EXPECT_EQ(scan.time_increment, 0.0);
  // scan_time 0.1 is one period at the default 10 Hz reported in the log lines below.
  EXPECT_EQ(scan.scan_time, 0.1);
  EXPECT_EQ(scan.range_min, 0.15);
  EXPECT_EQ(scan.range_max, 12.0);
  EXPECT_TRUE(scan.intensities.empty());

  // The reversed field reads as an empty scan rather than failing.
  EXPECT_TRUE(Lidar2D(config_2d(1.0, 10, -10)).read().ranges.empty());
}

TEST(BaseLidar2DSensor, SimulatedScanFailsAtScanRateZero) {
  Lidar2DConfig config("lidar", SensorType::LIDAR);
  config.scan_rate = 0.0;
  config.include_intensities = true;
  Lidar2D sensor(make_validated(std::move(config)));
  // The zero scan rate is accepted by validation and fails only when a scan is read.
  EXPECT_THROW(sensor.read(), ZeroDivisionError);
}

TEST(BaseLidar2DSensor, CallbackReplacesSimulationAndItsLogLines) {
  int calls = 0;
  Lidar2D sensor(config_2d(), [&]() -> std::optional<LidarScan2D> {
    ++calls;
    return std::nullopt;
  });
  testing::LogCapture log;
  sensor._initialize_hardware();
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Using scan callback for lidar"});
  // A callback that returns nullopt produces an empty read, with no simulated scan in its place.
  EXPECT_TRUE(sensor.read_is_empty());
  // The callback runs once per read.
  EXPECT_EQ(calls, 1);

  Lidar2D simulated(config_2d());
  log.clear();
  simulated._initialize_hardware();
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"LiDAR lidar initialized @ 10.0 Hz",
                                                      "2D LiDAR lidar: 1441 points @ 10.0 Hz"}));
}

TEST(MedianFilter, ThreePointWindowWithZeroBeyondTheEnds) {
  struct Case {
    std::vector<double> in, median, filtered;
  };
  // Each point is the median of itself and its two neighbours, with 0 beyond the ends. For
  // {3,4,5,6}, the last point is median(5,6,0) = 5. The filter then clamps to [0.15, 12]: {5}
  // gives median(0,5,0) = 0, which becomes 0.15. For the last case, median(0.05,2,0) = 0.05, which
  // also becomes 0.15.
  const std::vector<Case> cases = {
      {{3.0, 4.0, 5.0, 6.0}, {3.0, 4.0, 5.0, 5.0}, {3.0, 4.0, 5.0, 5.0}},
      {{1.0, 5.0, 1.0}, {1.0, 1.0, 1.0}, {1.0, 1.0, 1.0}},
      {{5.0}, {0.0}, {0.15}},
      {{20.0, 20.0, 20.0}, {20.0, 20.0, 20.0}, {12.0, 12.0, 12.0}},
      {{2.0, 9.0, 2.0, 0.05, 2.0}, {2.0, 2.0, 2.0, 2.0, 0.05}, {2.0, 2.0, 2.0, 2.0, 0.15}},
      {{}, {}, {}},
  };
  Lidar2D sensor(config_2d());
  for (const auto& c : cases) {
    EXPECT_EQ(median_filter3(c.in), c.median);
    LidarScan2D scan;
    scan.ranges = c.in;
    scan.angle_min = -1.0;
    // _filter_scan changes the scan in place and returns the same object, leaving other fields
    // such as angle_min untouched.
    LidarScan2D& same = sensor._filter_scan(scan);
    EXPECT_EQ(&same, &scan);
    EXPECT_EQ(scan.ranges, c.filtered);
    EXPECT_EQ(scan.angle_min, -1.0);
  }
}

LidarScan2D scan_with(std::vector<double> ranges, std::vector<double> intensities = {}) {
  LidarScan2D scan;
  scan.timestamp = 1.5;
  scan.angle_min = -1.0;
  scan.angle_max = 1.0;
  scan.angle_increment = 0.5;
  scan.time_increment = 0.0;
  scan.scan_time = 0.1;
  scan.range_min = 0.15;
  scan.range_max = 12.0;
  scan.ranges = std::move(ranges);
  scan.intensities = std::move(intensities);
  return scan;
}

TEST(LidarScanMessage, WriterFields) {
  const auto message = make_lidar_scan_message(scan_with({0.1, 2.0, 3.0, 4.0, 5.0}));
  EXPECT_EQ(message.ranges, (std::vector<float>{0.1f, 2.0f, 3.0f, 4.0f, 5.0f}));
  // Five points from −1 to 1 are spaced 0.5 apart.
  EXPECT_EQ(*message.angles, (std::vector<float>{-1.0f, -0.5f, 0.0f, 0.5f, 1.0f}));
  // The timestamp of 1.5 s is written as integer nanoseconds.
  EXPECT_EQ(*message.timestamp, 1500000000);
  EXPECT_EQ(*message.angle_increment, 0.5);
  EXPECT_EQ(*message.scan_time, 0.1);
  // A scan without intensities produces no qualities field at all.
  EXPECT_FALSE(message.qualities.has_value());

  EXPECT_TRUE(make_lidar_scan_message(scan_with({})).angles->empty());
  // A single range gets angle_min alone.
  EXPECT_EQ(*make_lidar_scan_message(scan_with({7.0})).angles, std::vector<float>{-1.0f});
}

TEST(LidarScanMessage, AnglesSpanTheFieldNotTheIncrement) {
  Lidar2D sensor(config_2d());
  const auto message = make_lidar_scan_message(sensor.read());
  ASSERT_EQ(message.angles->size(), 1441u);
  EXPECT_EQ(static_cast<double>(message.angles->front()), -3.1415927410125732);
  EXPECT_EQ(static_cast<double>(message.angles->back()), 3.1415927410125732);

  // 514 × 0.7° = 359.8°, short of 360°, yet the angles are stretched so the last one lands on
  // angle_max and the second on angle_max/514.
  Lidar2D uneven(config_2d(0.7, 0.0, 360.0));
  const LidarScan2D scan = uneven.read();
  const auto spaced = make_lidar_scan_message(scan);
  ASSERT_EQ(spaced.angles->size(), 515u);
  EXPECT_EQ(spaced.angles->back(), static_cast<float>(scan.angle_max));
  EXPECT_EQ((*spaced.angles)[1], static_cast<float>(scan.angle_max / 514));
}

// A scan whose filters removed points keeps each range with its own angle; angles that do not pair
// one to one with the ranges would place points wrongly, so nothing is written.
TEST(LidarScanMessage, AScansOwnAnglesTravelWithItsRanges) {
  auto scan = scan_with({1.0, 2.0, 3.0});
  scan.angles = {-1.0, 0.75, 1.0};
  EXPECT_EQ(*make_lidar_scan_message(scan).angles, (std::vector<float>{-1.0f, 0.75f, 1.0f}));
  EXPECT_EQ(BaseLidar2DSensor::deserialize_data(serialize_lidar_scan(scan)).angles,
            (std::vector<double>{-1.0, 0.75, 1.0}));

  // Two angles for three ranges make the writer throw rather than pair them by position.
  scan.angles = {-1.0, 1.0};
  EXPECT_THROW(make_lidar_scan_message(scan), ValueError);
}

TEST(LidarScanMessage, QualitiesAreRelativeToTheBrightestPoint) {
  struct Case {
    std::vector<double> intensities;
    std::optional<std::vector<std::uint32_t>> qualities;
  };
  // quality = intensity / brightest × 255, truncated: 0.5 × 255 = 127.5 becomes 127, and 2/4 gives
  // the same. All-zero or empty intensities give no qualities, with no division by zero.
  const std::vector<Case> cases = {
      {{0.0, 0.5, 1.0}, std::vector<std::uint32_t>{0, 127, 255}},
      {{2.0, 4.0}, std::vector<std::uint32_t>{127, 255}},
      {{0.0, 0.0}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto message = make_lidar_scan_message(scan_with({1.0, 1.0, 1.0}, c.intensities));
    EXPECT_EQ(message.qualities, c.qualities);
  }
}

TEST(LidarScanMessage, TimestampThatIsNoNumberFailsTheWriter) {
  auto scan = scan_with({1.0});
  // NaN and infinity have no integer nanosecond value, so the writer throws ValueError.
  scan.timestamp = std::nan("");
  EXPECT_THROW(make_lidar_scan_message(scan), ValueError);
  scan.timestamp = INFINITY;
  EXPECT_THROW(make_lidar_scan_message(scan), ValueError);
}

TEST(LidarScanMessage, RoundTripThroughTheBytes) {
  Lidar2D sensor(config_2d());
  const auto original = scan_with({0.1, 2.0, 3.0}, {0.0, 0.5, 1.0});
  const auto bytes = sensor._serialize_data(std::any(original));
  const LidarScan2D back = BaseLidar2DSensor::deserialize_data(bytes);
  EXPECT_EQ(back.timestamp, 1.5);
  // Ranges travel as float, so 0.1 comes back as 0.10000000149011612.
  EXPECT_EQ(back.ranges, (std::vector<double>{0.10000000149011612, 2.0, 3.0}));
  // Intensities travel as 0..255 qualities, so 0.5 becomes 127 and comes back as 127/255.
  EXPECT_EQ(back.intensities, (std::vector<double>{0.0, 0.4980392156862745, 1.0}));
  EXPECT_EQ(back.angle_min, -1.0);
  EXPECT_EQ(back.angle_max, 1.0);
  EXPECT_EQ(back.angle_increment, 0.5);
  EXPECT_EQ(back.scan_time, 0.1);
  EXPECT_EQ(back.range_min, 0.15);
  EXPECT_EQ(back.range_max, 12.0);

  const auto plain =
      BaseLidar2DSensor::deserialize_data(sensor._serialize_data(std::any(scan_with({4.0}))));
  EXPECT_TRUE(plain.intensities.empty());
}

TEST(LidarScanMessage, ReaderDefaultsForOtherWriters) {
  ser::Lidar2DMessage sparse;
  sparse.ranges = {1.0f};
  // When a message carries only ranges, the reader takes the timestamp from its argument and fills
  // the missing fields with zero.
  const LidarScan2D scan = lidar_scan_from_message(sparse, 42.25);
  EXPECT_EQ(scan.timestamp, 42.25);
  EXPECT_EQ(scan.angle_min, 0.0);
  EXPECT_EQ(scan.range_max, 0.0);
  EXPECT_TRUE(scan.intensities.empty());

  const auto bytes = ser::serialize_lidar_2d(sparse);
  // deserialize_data also accepts bytes produced by the plain message serializer.
  EXPECT_EQ(BaseLidar2DSensor::deserialize_data(bytes).ranges, std::vector<double>{1.0});
}

}  // namespace
}  // namespace korvane
