// The scan-processing functions: filters, thinning, smoothing, statistics and obstacles.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

#include "rplidar_driver/scan_processing.hpp"

namespace rplidar {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Reals = std::vector<double>;
using Ints = std::vector<int>;

// Each function checks lengths before doing anything else. Its message names the function and each
// array with its length, under its own names: intensities for the statistics, angles after ranges
// for the obstacles.
TEST(ScanProcessing, EveryFunctionRefusesArraysOfDifferentLengths) {
  const Reals three{1.0, 2.0, 3.0};
  const Reals two{1.0, 2.0};
  const Ints qualities{10, 20, 30};
  const std::vector<std::pair<std::function<void()>, std::string>> cases{
      {[&] { to_arrays(three, two, qualities); },
       "to_arrays: arrays differ in length (angles 3, ranges 2, qualities 3)"},
      {[&] { filter_by_quality(three, three, Ints{1}, 5); },
       "filter_by_quality: arrays differ in length (angles 3, ranges 3, qualities 1)"},
      {[&] { filter_by_range(two, three, qualities, 0.1, 5.0); },
       "filter_by_range: arrays differ in length (angles 2, ranges 3, qualities 3)"},
      {[&] { downsample_scan(three, two, qualities, 2); },
       "downsample_scan: arrays differ in length (angles 3, ranges 2, qualities 3)"},
      {[&] { compute_scan_statistics(three, two); },
       "compute_scan_statistics: arrays differ in length (ranges 3, intensities 2)"},
      {[&] { detect_obstacles(three, two); },
       "detect_obstacles: arrays differ in length (ranges 3, angles 2)"},
  };
  // A call that returns normally counts as a failure, and a thrown message must match exactly.
  for (const auto& [call, message] : cases) {
    try {
      call();
      ADD_FAILURE() << "no error for: " << message;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
}

TEST(ScanProcessing, ToArraysCopiesTheSequences) {
  const auto arrays = to_arrays(Reals{0.1, 0.2}, Reals{1.0, 0.0}, Ints{60, 0});
  EXPECT_THAT(arrays.angles, ElementsAre(0.1, 0.2));
  EXPECT_THAT(arrays.ranges, ElementsAre(1.0, 0.0));
  EXPECT_THAT(arrays.qualities, ElementsAre(60, 0));
  // Empty input gives empty arrays, not an error.
  EXPECT_TRUE(to_arrays({}, {}, {}).angles.empty());
}

TEST(ScanProcessing, FilterByQualityKeepsPointsAtOrAboveTheThreshold) {
  const Reals angles{0.0, 0.1, 0.2, 0.3};
  const Reals ranges{1.0, 2.0, 3.0, 4.0};
  const Ints qualities{0, 14, 15, 255};
  // The threshold is inclusive: 14 is dropped and 15 kept, and a threshold of 0 keeps every point.
  const auto kept = filter_by_quality(angles, ranges, qualities, 15);
  EXPECT_THAT(kept.angles, ElementsAre(0.2, 0.3));
  EXPECT_THAT(kept.ranges, ElementsAre(3.0, 4.0));
  EXPECT_THAT(kept.qualities, ElementsAre(15, 255));
  EXPECT_EQ(filter_by_quality(angles, ranges, qualities, 0).angles.size(), 4u);
}

TEST(ScanProcessing, FilterByRangeKeepsReturnsWithinBoundsInclusive) {
  struct Case {
    double min_range, max_range;
    Reals kept_ranges;
  };
  // Index 6 is NaN; every comparison with NaN is false, so it fails any bounds.
  const Reals ranges{0.0, 0.1, 0.15, 5.0, 12.0, 12.5, NAN};
  const Reals angles{0, 1, 2, 3, 4, 5, 6};
  const Ints qualities{1, 2, 3, 4, 5, 6, 7};
  // Both bounds are inclusive, and equal bounds keep exactly that one range.
  const std::vector<Case> cases{
      {0.15, 12.0, {0.15, 5.0, 12.0}},
      {0.0, 100.0, {0.1, 0.15, 5.0, 12.0, 12.5}},  // no return (0.0, NaN) never passes
      {5.0, 5.0, {5.0}},
  };
  for (const auto& c : cases) {
    const auto kept = filter_by_range(angles, ranges, qualities, c.min_range, c.max_range);
    EXPECT_EQ(kept.ranges, c.kept_ranges) << c.min_range << ".." << c.max_range;
    ASSERT_EQ(kept.angles.size(), kept.ranges.size());
    ASSERT_EQ(kept.qualities.size(), kept.ranges.size());
  }
  // Angles and qualities follow their ranges: the kept ranges are indices 2 to 4, so the kept
  // angles are 2, 3 and 4.
  EXPECT_THAT(filter_by_range(angles, ranges, qualities, 0.15, 12.0).angles, ElementsAre(2, 3, 4));
  // A minimum above the maximum is refused.
  EXPECT_THROW(filter_by_range(angles, ranges, qualities, 2.0, 1.0), std::invalid_argument);
}

TEST(ScanProcessing, DownsampleKeepsEveryNthPointFromTheFirst) {
  // Each value equals its index, so the outputs show which indices were kept.
  const Reals values{0, 1, 2, 3, 4, 5, 6};
  const Ints qualities{0, 1, 2, 3, 4, 5, 6};
  EXPECT_THAT(downsample_scan(values, values, qualities, 1).angles,
              ElementsAre(0, 1, 2, 3, 4, 5, 6));
  // Keeps index 0 and every factor-th index after it: factor 3 keeps 0, 3 and 6, and a factor
  // above the size keeps only the first point.
  EXPECT_THAT(downsample_scan(values, values, qualities, 3).ranges, ElementsAre(0, 3, 6));
  EXPECT_THAT(downsample_scan(values, values, qualities, 4).qualities, ElementsAre(0, 4));
  EXPECT_THAT(downsample_scan(values, values, qualities, 10).angles, ElementsAre(0));
  try {
    // Factor 0 is refused, with a message giving the value.
    downsample_scan(values, values, qualities, 0);
    ADD_FAILURE() << "factor 0 accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "downsample_scan: factor must be at least 1, got 0");
  }
}

TEST(ScanProcessing, MedianSmoothingIsCentredShrinksAtTheEndsAndSkipsGaps) {
  struct Case {
    Reals ranges;
    int window;
    Reals smoothed;
  };
  // The window stays centred by shrinking symmetrically near the ends. With window 3 on {1, 9, 2,
  // 3, 4, 5}, index 0 keeps 1 and index 1 takes the median of 1, 9, 2, which is 2; window 1
  // returns the input unchanged.
  const std::vector<Case> cases{
      {{1, 9, 2, 3, 4, 5}, 3, {1, 2, 3, 3, 4, 5}},
      {{1, 9, 2, 3, 4, 5}, 5, {1, 2, 3, 4, 4, 5}},  // index 1 sees only 1, 9, 2
      {{5, 1, 5, 1, 5, 1, 5}, 1, {5, 1, 5, 1, 5, 1, 5}},
      {{2, 0, 4, 6, 0, 8}, 3, {2, 0, 5, 5, 0, 8}},  // no return stays 0 and is left out
      {{}, 5, {}},
  };
  // A window with an even count of returns takes the mean of its middle two. At index 2 of {2, 0,
  // 4, 6, 0, 8} the zero is skipped and 4, 6 give 5.
  for (const auto& c : cases) {
    EXPECT_EQ(smooth_ranges(c.ranges, c.window, "median"), c.smoothed)
        << ::testing::PrintToString(c.ranges) << " window " << c.window;
  }
  // With the default window 5, index 2 sees 3, 1, 2, 7, 5 with median 3, and index 4 shrinks to 7,
  // 5, 4 with median 5.
  EXPECT_EQ(smooth_ranges(Reals{3, 1, 2, 7, 5, 4}),
            (Reals{3, 2, 3, 4, 5, 4}));  // defaults: 5, median
  // Even and zero windows are refused, and so is any method other than median.
  EXPECT_THROW(smooth_ranges(Reals{1, 2}, 4), std::invalid_argument);
  EXPECT_THROW(smooth_ranges(Reals{1, 2}, 0), std::invalid_argument);
  try {
    smooth_ranges(Reals{1, 2}, 5, "mean");
    ADD_FAILURE() << "unknown method accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_THAT(error.what(), HasSubstr("unknown method 'mean'"));
  }
}

TEST(ScanProcessing, StatisticsCoverReturnsAndIntensities) {
  // Range statistics use only the non-zero ranges, while intensity statistics use all five values,
  // including the 0.0 at the no-return point.
  const auto statistics =
      compute_scan_statistics(Reals{1.0, 0.0, 2.0, 3.0, 4.0}, Reals{0.2, 0.0, 0.4, 1.0, 0.4});
  std::vector<std::string> keys;
  for (const auto& item : statistics.items()) keys.push_back(item.key());
  // The order of the keys is part of the result.
  EXPECT_THAT(
      keys, ElementsAre("count", "valid_count", "min_range", "max_range", "mean_range", "std_range",
                        "median_range", "mean_intensity", "min_intensity", "max_intensity"));
  EXPECT_EQ(statistics["count"], 5);
  EXPECT_EQ(statistics["valid_count"], 4);
  EXPECT_DOUBLE_EQ(statistics["min_range"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(statistics["max_range"].get<double>(), 4.0);
  // Over 1, 2, 3 and 4 the mean is 2.5 and the population variance (2.25 + 0.25 + 0.25 + 2.25) / 4
  // = 1.25. The median is the mean of 2 and 3.
  EXPECT_DOUBLE_EQ(statistics["mean_range"].get<double>(), 2.5);
  EXPECT_DOUBLE_EQ(statistics["std_range"].get<double>(), std::sqrt(1.25));
  EXPECT_DOUBLE_EQ(statistics["median_range"].get<double>(), 2.5);
  // (0.2 + 0 + 0.4 + 1 + 0.4) / 5 = 0.4.
  EXPECT_DOUBLE_EQ(statistics["mean_intensity"].get<double>(), 0.4);
  EXPECT_DOUBLE_EQ(statistics["min_intensity"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(statistics["max_intensity"].get<double>(), 1.0);

  const auto odd = compute_scan_statistics(Reals{5.0, 1.0, 3.0}, Reals{1, 1, 1});
  EXPECT_DOUBLE_EQ(odd["median_range"].get<double>(), 3.0);
  // With no valid range, the range statistics fall back to 0.0 instead of failing, but an empty
  // scan is refused.
  const auto blind = compute_scan_statistics(Reals{0.0, 0.0}, Reals{0.0, 0.0});
  EXPECT_EQ(blind["valid_count"], 0);
  EXPECT_DOUBLE_EQ(blind["mean_range"].get<double>(), 0.0);
  EXPECT_THROW(compute_scan_statistics(Reals{}, Reals{}), std::invalid_argument);
}

// Points on a wall segment: `count` points from `first_degree` on, 1 degree apart, at `range`.
void add_arc(Reals& ranges, Reals& angles, double first_degree, int count, double range) {
  // Angles are pushed in radians, the unit detect_obstacles is given.
  for (int i = 0; i < count; ++i) {
    angles.push_back((first_degree + i) * std::numbers::pi / 180.0);
    ranges.push_back(range);
  }
}

TEST(ScanProcessing, ObstaclesAreClustersOfCloseReturnsOfEnoughSize) {
  Reals ranges, angles;
  add_arc(ranges, angles, 0, 10, 2.0);   // 9 degrees at 2 m: about 0.31 m wide
  add_arc(ranges, angles, 10, 3, 0.0);   // no return: a gap, not a break in itself
  add_arc(ranges, angles, 13, 2, 2.0);   // continues the first cluster (gap 4 degrees = 0.14 m)
  add_arc(ranges, angles, 15, 2, 4.0);   // 2 m further: a new cluster, too small
  add_arc(ranges, angles, 17, 20, 1.0);  // 19 degrees at 1 m: about 0.33 m wide
  // Traced through the cases below, the third argument acts as a minimum obstacle size and the
  // fourth as the largest step between neighbouring returns within one cluster. The 4-degree gap
  // at 2 m, 0.14 m, keeps the first cluster whole; the 2 m jump out to 4 m breaks it; and the pair
  // at 4 m is too small to count.
  const auto obstacles = detect_obstacles(ranges, angles, 0.15, 0.3);
  ASSERT_EQ(obstacles.size(), 2u);

  const auto& first = obstacles[0];
  std::vector<std::string> keys;
  for (const auto& item : first.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ElementsAre("start_angle", "end_angle", "center_angle", "min_distance",
                                "mean_distance", "size", "point_count", "center_x", "center_y"));
  EXPECT_DOUBLE_EQ(first["start_angle"].get<double>(), 0.0);
  // The first cluster spans 0 to 14 degrees at 2 m. Its size is the chord 2 · 2 · sin(7°), about
  // 0.49 m, and its 12 points leave out the three gaps.
  EXPECT_NEAR(first["end_angle"].get<double>(), 14 * std::numbers::pi / 180.0, 1e-12);
  EXPECT_EQ(first["point_count"], 12);
  EXPECT_DOUBLE_EQ(first["min_distance"].get<double>(), 2.0);
  EXPECT_NEAR(first["size"].get<double>(), 2 * 2.0 * std::sin(7 * std::numbers::pi / 180.0), 1e-12);

  const auto& second = obstacles[1];
  EXPECT_EQ(second["point_count"], 20);
  EXPECT_DOUBLE_EQ(second["mean_distance"].get<double>(), 1.0);
  // The second cluster spans 17 to 36 degrees, so its centre is at 26.5 degrees, and center_x and
  // center_y must lie on that bearing.
  const double centre = 26.5 * std::numbers::pi / 180.0;
  EXPECT_NEAR(second["center_angle"].get<double>(), centre, 1e-12);
  EXPECT_NEAR(std::atan2(second["center_y"].get<double>(), second["center_x"].get<double>()),
              centre, 1e-9);

  // No cluster is 1.0 m wide. With 0.0 and 10.0 every point joins one cluster that any size
  // passes, and a negative size is refused.
  EXPECT_TRUE(detect_obstacles(ranges, angles, 1.0, 0.3).empty());
  EXPECT_EQ(detect_obstacles(ranges, angles, 0.0, 10.0).size(), 1u);  // one cluster of everything
  EXPECT_TRUE(detect_obstacles(Reals{}, Reals{}).empty());
  EXPECT_THROW(detect_obstacles(ranges, angles, -1.0, 0.3), std::invalid_argument);
}

}  // namespace
}  // namespace rplidar
