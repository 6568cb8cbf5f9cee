#pragma once
// The room the simulated scanner stands in, shared with the tests that check what the driver
// reports: a 7 m x 5 m room with a round pillar, and an open doorway through which the laser
// sees nothing within range.

namespace rplidar_sim {

// Distance in millimetres from the scanner to the first surface at this angle (degrees, measured
// counter-clockwise from the scanner's heading), or 0.0 when nothing lies within the scanner's
// range.
double room_distance_mm(double angle_degrees);

// The 6-bit quality the simulated scanner reports at that distance: strong near, weak far.
int room_quality(double distance_mm);

}  // namespace rplidar_sim
