#pragma once
// Scan-processing functions: pure functions over the parallel point arrays of one rotation
// (angles in radians, ranges in metres, qualities 0-255). Every function checks that the arrays it
// is given have equal lengths and throws std::invalid_argument naming itself and the lengths
// otherwise; invalid parameters throw std::invalid_argument as well.
//
// A range of 0.0 means "no return" (the scanner saw nothing at that angle); NaN ranges are treated
// the same way by the functions below.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace rplidar {

// One rotation as three parallel arrays, one entry per point, in the driver's delivery order.
struct ScanArrays {
  std::vector<double> angles;  // radians, [0, 2*pi)
  std::vector<double> ranges;  // metres; 0.0 = no return
  std::vector<int> qualities;  // 0..255
};

// Copies the three sequences into arrays.
ScanArrays to_arrays(std::span<const double> angles, std::span<const double> ranges,
                     std::span<const int> qualities);

// Keeps the points whose quality is >= min_quality.
ScanArrays filter_by_quality(std::span<const double> angles, std::span<const double> ranges,
                             std::span<const int> qualities, int min_quality);

// Keeps the points that have a return (range > 0, not NaN) and lie in [min_range, max_range].
// Throws when max_range < min_range.
ScanArrays filter_by_range(std::span<const double> angles, std::span<const double> ranges,
                           std::span<const int> qualities, double min_range, double max_range);

// Keeps every factor-th point, starting with the first. Throws when factor < 1.
ScanArrays downsample_scan(std::span<const double> angles, std::span<const double> ranges,
                           std::span<const int> qualities, int factor);

// Centred median over window_size points (odd, >= 1; otherwise throws). Near the ends the window
// shrinks symmetrically to the points that exist, so the first and last values stay as they are.
// A no-return point stays 0.0 and is left out of its neighbours' windows, so a gap in the scan
// never pulls real ranges towards zero. "median" is the only method; any other name throws.
std::vector<double> smooth_ranges(std::span<const double> ranges, int window_size = 5,
                                  std::string_view method = "median");

// Figures of a set of ranges, taken as they are (no point is left out): smallest, largest,
// arithmetic mean, population standard deviation and median (the mean of the two middle values for
// an even count). Throws on an empty set.
struct RangeSummary {
  double min = 0.0;
  double max = 0.0;
  double mean = 0.0;
  double std = 0.0;
  double median = 0.0;
};
RangeSummary summarize_ranges(std::span<const double> ranges);

// Statistics of one rotation, keys in this order:
//   "count" (all points), "valid_count" (points with a return),
//   "min_range", "max_range", "mean_range", "std_range" (population), "median_range"
//     over the points with a return (all 0.0 when there is none),
//   "mean_intensity", "min_intensity", "max_intensity" over all points.
// Throws on empty arrays or arrays of different lengths.
nlohmann::ordered_json compute_scan_statistics(std::span<const double> ranges,
                                               std::span<const double> intensities);

// Clusters the points with a return into obstacles, walking the points in array order: a point
// joins the current cluster when its straight-line distance to the previous point with a return is
// at most max_gap (metres); a cluster is reported when its size (the distance between its first and
// last points, metres) is at least min_size. The seam between the last and the first point of the
// arrays is not crossed. Each obstacle map holds, in this order: "start_angle", "end_angle",
// "center_angle" (radians, the mean of the cluster's point angles), "min_distance",
// "mean_distance" (metres), "size" (metres), "point_count", "center_x", "center_y" (metres, the
// mean of the points, x along angle 0). Throws when min_size or max_gap is negative.
nlohmann::ordered_json detect_obstacles(std::span<const double> ranges,
                                        std::span<const double> angles, double min_size = 0.15,
                                        double max_gap = 0.3);

}  // namespace rplidar
