/*
 * Filters, smooths and summarises one scan held as parallel arrays of angles, ranges and
 * qualities, where a range of zero, a negative one or NaN means no return. Each public function
 * first checks that its arrays have equal lengths and that its parameters are in range, and throws
 * std::invalid_argument naming the function otherwise; nothing here keeps state between calls. The
 * filters share keep_points, which copies the points a predicate keeps in input order, and the
 * smoother and the statistics share median_of. Statistics and obstacles come back as
 * nlohmann::ordered_json, so keys appear in the order they are set.
 */
#include "rplidar_driver/scan_processing.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

namespace rplidar {
namespace {

// The message lists all three sizes, e.g. "to_arrays: arrays differ in length (angles 360, ranges
// 360, qualities 359)".
void check_lengths(const char* function, std::span<const double> angles,
                   std::span<const double> ranges, std::span<const int> qualities) {
  if (angles.size() == ranges.size() && ranges.size() == qualities.size()) return;
  throw std::invalid_argument(std::string(function) + ": arrays differ in length (angles " +
                              std::to_string(angles.size()) + ", ranges " +
                              std::to_string(ranges.size()) + ", qualities " +
                              std::to_string(qualities.size()) + ")");
}

// The same check for two arrays named by the caller, used where no qualities are taken.
void check_lengths(const char* function, const char* first, std::span<const double> a,
                   const char* second, std::span<const double> b) {
  if (a.size() == b.size()) return;
  throw std::invalid_argument(std::string(function) + ": arrays differ in length (" + first + " " +
                              std::to_string(a.size()) + ", " + second + " " +
                              std::to_string(b.size()) + ")");
}

bool has_return(double range) { return range > 0.0; }  // false for NaN too

// Walks by index over angles only, so callers must check the lengths first; the predicate gets the
// index, so it may look at any of the three arrays.
template <class Keep>
ScanArrays keep_points(std::span<const double> angles, std::span<const double> ranges,
                       std::span<const int> qualities, Keep keep) {
  ScanArrays kept;
  for (std::size_t i = 0; i < angles.size(); ++i) {
    if (!keep(i)) continue;
    kept.angles.push_back(angles[i]);
    kept.ranges.push_back(ranges[i]);
    kept.qualities.push_back(qualities[i]);
  }
  return kept;
}

// Reorders `values` in place and needs at least one value; every caller here passes a non-empty
// vector. For an odd count, the element nth_element places at size/2 is the median. For an even
// count that element is the upper middle, and the lower middle is the largest element before it,
// since nth_element leaves only smaller-or-equal values there: {4, 1, 3, 2} gives 3 and 2, so 2.5.
double median_of(std::vector<double>& values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  if (values.size() % 2 == 1) return *middle;
  const double upper = *middle;
  const double lower = *std::max_element(values.begin(), middle);
  return (lower + upper) / 2.0;
}

}  // namespace

ScanArrays to_arrays(std::span<const double> angles, std::span<const double> ranges,
                     std::span<const int> qualities) {
  check_lengths("to_arrays", angles, ranges, qualities);
  return {{angles.begin(), angles.end()},
          {ranges.begin(), ranges.end()},
          {qualities.begin(), qualities.end()}};
}

ScanArrays filter_by_quality(std::span<const double> angles, std::span<const double> ranges,
                             std::span<const int> qualities, int min_quality) {
  check_lengths("filter_by_quality", angles, ranges, qualities);
  return keep_points(angles, ranges, qualities,
                     [&](std::size_t i) { return qualities[i] >= min_quality; });
}

ScanArrays filter_by_range(std::span<const double> angles, std::span<const double> ranges,
                           std::span<const int> qualities, double min_range, double max_range) {
  check_lengths("filter_by_range", angles, ranges, qualities);
  // The negated test also rejects NaN bounds.
  if (!(max_range >= min_range)) {
    throw std::invalid_argument("filter_by_range: max_range " + std::to_string(max_range) +
                                " is below min_range " + std::to_string(min_range));
  }
  return keep_points(angles, ranges, qualities, [&](std::size_t i) {
    // Points with no return are dropped even when min_range is 0 or below, so a range of 0.0 never
    // passes as a real point.
    return has_return(ranges[i]) && ranges[i] >= min_range && ranges[i] <= max_range;
  });
}

ScanArrays downsample_scan(std::span<const double> angles, std::span<const double> ranges,
                           std::span<const int> qualities, int factor) {
  check_lengths("downsample_scan", angles, ranges, qualities);
  if (factor < 1) {
    throw std::invalid_argument("downsample_scan: factor must be at least 1, got " +
                                std::to_string(factor));
  }
  const auto step = static_cast<std::size_t>(factor);
  // Keeps indices 0, factor, 2·factor and so on: factor 3 over 10 points keeps 0, 3, 6 and 9, and
  // factor 1 keeps every point.
  return keep_points(angles, ranges, qualities, [&](std::size_t i) { return i % step == 0; });
}

std::vector<double> smooth_ranges(std::span<const double> ranges, int window_size,
                                  std::string_view method) {
  if (method != "median") {
    throw std::invalid_argument("smooth_ranges: unknown method '" + std::string(method) +
                                "' (only 'median')");
  }
  if (window_size < 1 || window_size % 2 == 0) {
    throw std::invalid_argument("smooth_ranges: window_size must be odd and at least 1, got " +
                                std::to_string(window_size));
  }
  const auto half = static_cast<std::size_t>(window_size / 2);
  std::vector<double> smoothed(ranges.begin(), ranges.end());
  std::vector<double> window;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // Points with no return are copied unchanged and never smoothed.
    if (!has_return(ranges[i])) continue;
    // The window is centred on i and shrinks symmetrically near either end rather than wrapping
    // round: with window 5 at i = 1 it reaches one index each way (0..2).
    const std::size_t reach = std::min({half, i, ranges.size() - 1 - i});
    window.clear();
    for (std::size_t j = i - reach; j <= i + reach; ++j) {
      // No-return neighbours are left out of the median; the window always holds ranges[i] itself,
      // so it is never empty.
      if (has_return(ranges[j])) window.push_back(ranges[j]);
    }
    smoothed[i] = median_of(window);
  }
  return smoothed;
}

RangeSummary summarize_ranges(std::span<const double> ranges) {
  if (ranges.empty()) throw std::invalid_argument("summarize_ranges: no ranges");
  const auto count = static_cast<double>(ranges.size());
  const auto [lowest, highest] = std::minmax_element(ranges.begin(), ranges.end());
  RangeSummary summary;
  summary.min = *lowest;
  summary.max = *highest;
  summary.mean = std::accumulate(ranges.begin(), ranges.end(), 0.0) / count;
  double squares = 0.0;
  for (double range : ranges) squares += (range - summary.mean) * (range - summary.mean);
  // Divides by the count (population form), so a single range gives 0.
  summary.std = std::sqrt(squares / count);
  // median_of reorders its input, so it works on a copy.
  std::vector<double> values(ranges.begin(), ranges.end());
  summary.median = median_of(values);
  return summary;
}

nlohmann::ordered_json compute_scan_statistics(std::span<const double> ranges,
                                               std::span<const double> intensities) {
  check_lengths("compute_scan_statistics", "ranges", ranges, "intensities", intensities);
  if (ranges.empty()) throw std::invalid_argument("compute_scan_statistics: empty scan");

  std::vector<double> valid;
  std::copy_if(ranges.begin(), ranges.end(), std::back_inserter(valid), has_return);
  // Range statistics cover only the returns; when there are none, a default-built RangeSummary is
  // reported.
  const RangeSummary summary = valid.empty() ? RangeSummary{} : summarize_ranges(valid);
  // Intensity statistics cover every entry, with a return or not; the arrays are non-empty here,
  // so the dereferences below are valid.
  const auto [lowest, highest] = std::minmax_element(intensities.begin(), intensities.end());

  nlohmann::ordered_json statistics;
  statistics["count"] = ranges.size();
  statistics["valid_count"] = valid.size();
  statistics["min_range"] = summary.min;
  statistics["max_range"] = summary.max;
  statistics["mean_range"] = summary.mean;
  statistics["std_range"] = summary.std;
  statistics["median_range"] = summary.median;
  statistics["mean_intensity"] = std::accumulate(intensities.begin(), intensities.end(), 0.0) /
                                 static_cast<double>(intensities.size());
  statistics["min_intensity"] = *lowest;
  statistics["max_intensity"] = *highest;
  return statistics;
}

namespace {

// A point in both polar form and Cartesian form, x = range·cos(angle) and y = range·sin(angle);
// the Cartesian form serves for gap and size measures.
struct Point {
  double angle, range, x, y;
};

// Needs a non-empty cluster. The start and end angles are its first and last points in input
// order, and the centre values are plain means of the points' angles and coordinates.
nlohmann::ordered_json describe(const std::vector<Point>& cluster, double size) {
  double angle_sum = 0.0, range_sum = 0.0, x_sum = 0.0, y_sum = 0.0;
  double min_distance = cluster.front().range;
  for (const auto& point : cluster) {
    angle_sum += point.angle;
    range_sum += point.range;
    x_sum += point.x;
    y_sum += point.y;
    min_distance = std::min(min_distance, point.range);
  }
  const auto count = static_cast<double>(cluster.size());
  nlohmann::ordered_json obstacle;
  obstacle["start_angle"] = cluster.front().angle;
  obstacle["end_angle"] = cluster.back().angle;
  obstacle["center_angle"] = angle_sum / count;
  obstacle["min_distance"] = min_distance;
  obstacle["mean_distance"] = range_sum / count;
  obstacle["size"] = size;
  obstacle["point_count"] = cluster.size();
  obstacle["center_x"] = x_sum / count;
  obstacle["center_y"] = y_sum / count;
  return obstacle;
}

}  // namespace

nlohmann::ordered_json detect_obstacles(std::span<const double> ranges,
                                        std::span<const double> angles, double min_size,
                                        double max_gap) {
  check_lengths("detect_obstacles", "ranges", ranges, "angles", angles);
  // The negated tests also reject NaN.
  if (!(min_size >= 0.0) || !(max_gap >= 0.0)) {
    throw std::invalid_argument("detect_obstacles: min_size and max_gap must not be negative");
  }
  auto obstacles = nlohmann::ordered_json::array();
  std::vector<Point> cluster;
  const auto close_cluster = [&] {
    if (cluster.empty()) return;
    // Size is the chord between the cluster's first and last points, not the length along it; a
    // single point has size 0 and is kept only when min_size is 0.
    const double size =
        std::hypot(cluster.back().x - cluster.front().x, cluster.back().y - cluster.front().y);
    if (size >= min_size) obstacles.push_back(describe(cluster, size));
    cluster.clear();
  };
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // Points without a return are skipped and do not split a cluster.
    if (!has_return(ranges[i])) continue;
    const Point point{angles[i], ranges[i], ranges[i] * std::cos(angles[i]),
                      ranges[i] * std::sin(angles[i])};
    // A point opens a new cluster when its straight-line distance to the previous return exceeds
    // max_gap: returns at (1, 0) and (1, 0.1) with max_gap 0.2 lie 0.1 apart and share a cluster.
    if (!cluster.empty() &&
        std::hypot(point.x - cluster.back().x, point.y - cluster.back().y) > max_gap) {
      close_cluster();
    }
    cluster.push_back(point);
  }
  // Closes the cluster still open at the end of the arrays.
  close_cluster();
  return obstacles;
}

}  // namespace rplidar
