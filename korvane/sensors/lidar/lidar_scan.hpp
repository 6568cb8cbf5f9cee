#pragma once
// The 2D scan record, its lidar scan message (writer and reader) and the 3-point median filter.
// Everything here is a pure function of its arguments: callable from any thread.

#include <span>
#include <vector>

#include "quilnet/bytes.hpp"

// Declared only: quilnet/serialization.hpp would bring OpenCV to every user of the lidar.
namespace quilnet::serialization {
struct Lidar2DMessage;
}  // namespace quilnet::serialization

namespace korvane {

// One full 2D scan. Angles are in radians for simulated scans and in the scanner driver's unit for
// scanner scans; ranges in the scan distance unit; times in seconds. A scan without intensities
// has an empty list; nothing ties the lengths of `ranges` and `intensities`.
//
// `angles` holds the angle of each range when the scan knows it (a scanner's filters remove points,
// so its angles are not evenly spaced); empty when the points are evenly spaced from angle_min to
// angle_max, as in simulated scans.
struct LidarScan2D {
  double timestamp = 0.0;
  double angle_min = 0.0;
  double angle_max = 0.0;
  double angle_increment = 0.0;
  double time_increment = 0.0;
  double scan_time = 0.0;
  double range_min = 0.0;
  double range_max = 0.0;
  std::vector<double> ranges;
  std::vector<double> angles;
  std::vector<double> intensities;

  bool operator==(const LidarScan2D&) const = default;
};

// The lidar scan message of `scan`: ranges narrowed to float32, the scan's own angles (or, when it
// has none, n evenly spaced angles from angle_min to angle_max, both included), the timestamp in
// whole nanoseconds, the seven reals as they are, and "qualities" (the intensities scaled so that
// the largest is 255) only when some intensity is above 0. ValueError for angles that do not pair
// one to one with the ranges, and for a timestamp that is not finite or out of the nanosecond
// range.
quilnet::serialization::Lidar2DMessage make_lidar_scan_message(const LidarScan2D& scan);

// Encodes `scan` as the bytes of its lidar scan message.
quilnet::Bytes serialize_lidar_scan(const LidarScan2D& scan);

// The record that a decoded message describes. Absent reals read as 0.0 and an absent timestamp as
// `now_seconds`; qualities come back as intensities divided by 255; "angles" comes back as the
// record's angles when it holds one angle per range (otherwise the record has none).
LidarScan2D lidar_scan_from_message(const quilnet::serialization::Lidar2DMessage& message,
                                    double now_seconds);

// Median of every value with its two neighbours, positions beyond both ends counting as 0.0.
std::vector<double> median_filter3(std::span<const double> values);

}  // namespace korvane
