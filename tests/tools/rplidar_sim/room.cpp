#include "room.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace rplidar_sim {
namespace {

// Room corners at (0, 0) and (7, 5) metres; the scanner at (2.5, 1.8) facing +x.
constexpr double kWidth = 7.0;
constexpr double kDepth = 5.0;
constexpr double kScannerX = 2.5;
constexpr double kScannerY = 1.8;
// A door in the right-hand wall (x = 7), from y = 2.0 to y = 3.2.
constexpr double kDoorLow = 2.0;
constexpr double kDoorHigh = 3.2;
// A pillar of radius 0.3 m centred at (4.5, 3.5).
constexpr double kPillarX = 4.5;
constexpr double kPillarY = 3.5;
constexpr double kPillarRadius = 0.3;
constexpr double kMaxRangeMetres = 12.0;
constexpr double kNothing = std::numeric_limits<double>::infinity();

// Distance along the unit ray (dx, dy) to the wall line where coordinate `along` equals `wall`.
double to_wall(double origin, double direction, double wall) {
  if (std::abs(direction) < 1e-12) return kNothing;
  const double t = (wall - origin) / direction;
  return t > 0.0 ? t : kNothing;
}

double to_pillar(double dx, double dy) {
  const double ox = kScannerX - kPillarX;
  const double oy = kScannerY - kPillarY;
  const double b = ox * dx + oy * dy;
  const double c = ox * ox + oy * oy - kPillarRadius * kPillarRadius;
  const double discriminant = b * b - c;
  if (discriminant < 0.0) return kNothing;
  const double t = -b - std::sqrt(discriminant);
  return t > 0.0 ? t : kNothing;
}

}  // namespace

double room_distance_mm(double angle_degrees) {
  const double angle = angle_degrees * std::numbers::pi / 180.0;
  const double dx = std::cos(angle);
  const double dy = std::sin(angle);
  double right = to_wall(kScannerX, dx, kWidth);
  const double door_y = kScannerY + right * dy;
  if (right != kNothing && door_y > kDoorLow && door_y < kDoorHigh) right = kNothing;
  const double nearest = std::min({to_wall(kScannerX, dx, 0.0), right, to_wall(kScannerY, dy, 0.0),
                                   to_wall(kScannerY, dy, kDepth), to_pillar(dx, dy)});
  return nearest <= kMaxRangeMetres ? nearest * 1000.0 : 0.0;
}

int room_quality(double distance_mm) {
  if (distance_mm <= 0.0) return 0;
  return std::clamp(static_cast<int>(60.0 - distance_mm / 250.0), 8, 63);
}

}  // namespace rplidar_sim
