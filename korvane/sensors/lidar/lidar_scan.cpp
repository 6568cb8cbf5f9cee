/*
 * Converts scan records to and from the lidar scan message and provides the 3-point median filter.
 * make_lidar_scan_message narrows ranges to float, supplies angles (the scan's own angles or
 * evenly spaced ones), converts the timestamp to integer nanoseconds and rescales intensities into
 * qualities. lidar_scan_from_message reverses this, filling absent fields with defaults. The
 * helpers in the anonymous namespace carry the edge cases: non-finite or oversized timestamps,
 * angle counts that do not match the ranges, and intensity lists with no positive value.
 */
#include "korvane/sensors/lidar/lidar_scan.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "korvane/utils/errors.hpp"
#include "korvane/utils/text.hpp"
#include "quilnet/serialization.hpp"

namespace korvane {
namespace {

namespace ser = quilnet::serialization;

std::int64_t to_nanoseconds(double seconds) {
  // Truncates toward zero: 1.5 s gives 1500000000 ns, and -1.5e-9 s gives -1 rather than -2.
  const double nanoseconds = std::trunc(seconds * 1e9);
  if (std::isnan(nanoseconds)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(nanoseconds)) throw ValueError("cannot convert float infinity to integer");
  // 2^63 is exactly representable; anything at or beyond it does not fit the message's integer.
  constexpr double limit = 9223372036854775808.0;
  if (nanoseconds >= limit || nanoseconds < -limit) {
    throw ValueError("timestamp out of range: " + format_real(seconds));
  }
  return static_cast<std::int64_t>(nanoseconds);
}

std::vector<float> evenly_spaced_angles(double angle_min, double angle_max, std::size_t n) {
  std::vector<float> angles;
  angles.reserve(n);
  // n == 0 and n == 1 are handled separately because the step below divides by n - 1.
  if (n == 0) return angles;
  if (n == 1) {
    angles.push_back(static_cast<float>(angle_min));
    return angles;
  }
  const double step = (angle_max - angle_min) / static_cast<double>(n - 1);
  for (std::size_t k = 0; k + 1 < n; ++k) {
    angles.push_back(static_cast<float>(angle_min + static_cast<double>(k) * step));
  }
  // The last angle is set to angle_max itself rather than computed, so accumulated rounding in the
  // step cannot move the end: 0 to 1 with n = 3 gives 0, 0.5, 1.
  angles.push_back(static_cast<float>(angle_max));
  return angles;
}

// A receiver pairs angles[k] with ranges[k], so a scan's own angles must match its ranges.
std::vector<float> message_angles(const LidarScan2D& scan) {
  if (scan.angles.empty()) {
    return evenly_spaced_angles(scan.angle_min, scan.angle_max, scan.ranges.size());
  }
  // Mismatched angles are refused rather than padded or cut.
  if (scan.angles.size() != scan.ranges.size()) {
    throw ValueError("scan has " + std::to_string(scan.angles.size()) + " angles for " +
                     std::to_string(scan.ranges.size()) + " ranges");
  }
  return {scan.angles.begin(), scan.angles.end()};
}

// Qualities relative to the scan's own brightest point; none when no intensity is above 0 (a NaN
// intensity makes the largest value NaN, which is not above 0). Negative intensities count as 0.
std::optional<std::vector<std::uint32_t>> relative_qualities(
    const std::vector<double>& intensities) {
  if (intensities.empty()) return std::nullopt;
  double largest = intensities.front();
  for (double x : intensities) {
    // Any NaN drops all qualities, even when other intensities are positive.
    if (std::isnan(x)) return std::nullopt;
    largest = std::max(largest, x);
  }
  // Also covers a list whose values are all zero or negative.
  if (!(largest > 0.0)) return std::nullopt;
  std::vector<std::uint32_t> qualities;
  qualities.reserve(intensities.size());
  for (double x : intensities) {
    const double scaled = x / largest * 255.0;
    // Scaled values are truncated: intensities 0.5, 1.0 and -2 give 127 (from 127.5), 255 and 0.
    qualities.push_back(scaled > 0.0 ? static_cast<std::uint32_t>(scaled) : 0U);
  }
  return qualities;
}

double median_of_three(double a, double b, double c) {
  // For (0, 5, 3): min(0, 5) = 0, max(0, 5) = 5, min(5, 3) = 3, and max(0, 3) = 3, which is the
  // middle value.
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

}  // namespace

ser::Lidar2DMessage make_lidar_scan_message(const LidarScan2D& scan) {
  ser::Lidar2DMessage message;
  message.ranges.reserve(scan.ranges.size());
  for (double r : scan.ranges) message.ranges.push_back(static_cast<float>(r));
  message.angles = message_angles(scan);
  // Can throw ValueError, so a scan with an unusable timestamp produces no message at all.
  message.timestamp = to_nanoseconds(scan.timestamp);
  message.angle_min = scan.angle_min;
  message.angle_max = scan.angle_max;
  message.angle_increment = scan.angle_increment;
  message.time_increment = scan.time_increment;
  message.scan_time = scan.scan_time;
  message.range_min = scan.range_min;
  message.range_max = scan.range_max;
  message.qualities = relative_qualities(scan.intensities);
  return message;
}

quilnet::Bytes serialize_lidar_scan(const LidarScan2D& scan) {
  return ser::serialize_lidar_2d(make_lidar_scan_message(scan));
}

LidarScan2D lidar_scan_from_message(const ser::Lidar2DMessage& message, double now_seconds) {
  LidarScan2D scan;
  const double nanoseconds =
      message.timestamp ? static_cast<double>(*message.timestamp) : now_seconds * 1e9;
  scan.timestamp = nanoseconds / 1e9;
  scan.angle_min = message.angle_min.value_or(0.0);
  scan.angle_max = message.angle_max.value_or(0.0);
  scan.angle_increment = message.angle_increment.value_or(0.0);
  scan.time_increment = message.time_increment.value_or(0.0);
  scan.scan_time = message.scan_time.value_or(0.0);
  scan.range_min = message.range_min.value_or(0.0);
  scan.range_max = message.range_max.value_or(0.0);
  scan.ranges.assign(message.ranges.begin(), message.ranges.end());
  // Angles of the wrong length are dropped silently here, whereas message_angles throws on them
  // when encoding.
  if (message.angles && message.angles->size() == message.ranges.size()) {
    scan.angles.assign(message.angles->begin(), message.angles->end());
  }
  if (message.qualities) {
    scan.intensities.reserve(message.qualities->size());
    for (std::uint32_t q : *message.qualities) scan.intensities.push_back(q / 255.0);
  }
  return scan;
}

std::vector<double> median_filter3(std::span<const double> values) {
  const std::size_t n = values.size();
  std::vector<double> filtered(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The zero padding pulls the ends toward 0: [4, 5, 6] filters to [4, 5, 5], and a single
    // positive value filters to 0.
    const double before = i == 0 ? 0.0 : values[i - 1];
    const double after = i + 1 == n ? 0.0 : values[i + 1];
    filtered[i] = median_of_three(before, values[i], after);
  }
  return filtered;
}

}  // namespace korvane
