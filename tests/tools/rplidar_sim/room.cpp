#include "room.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace rplidar_sim {
namespace {

// Room corners at (0, 0) and (7, 5) metres; the scanner at (2.5, 1.8) facing +x.
constexpr double WIDTH = 7.0;
constexpr double DEPTH = 5.0;
constexpr double SCANNER_X = 2.5;
constexpr double SCANNER_Y = 1.8;
// A door in the right-hand wall (x = 7), from y = 2.0 to y = 3.2.
constexpr double DOOR_LOW = 2.0;
constexpr double DOOR_HIGH = 3.2;
// A pillar of radius 0.3 m centred at (4.5, 3.5).
constexpr double PILLAR_X = 4.5;
constexpr double PILLAR_Y = 3.5;
constexpr double PILLAR_RADIUS = 0.3;
constexpr double MAX_RANGE_METRES = 12.0;
constexpr double NOTHING = std::numeric_limits<double>::infinity();

// Distance along the unit ray (dx, dy) to the wall line where coordinate `along` equals `wall`.
double to_wall(double origin, double direction, double wall) {
  if (std::abs(direction) < 1e-12) return NOTHING;
  const double t = (wall - origin) / direction;
  return t > 0.0 ? t : NOTHING;
}

double to_pillar(double dx, double dy) {
  const double ox = SCANNER_X - PILLAR_X;
  const double oy = SCANNER_Y - PILLAR_Y;
  const double b = ox * dx + oy * dy;
  const double c = ox * ox + oy * oy - PILLAR_RADIUS * PILLAR_RADIUS;
  const double discriminant = b * b - c;
  if (discriminant < 0.0) return NOTHING;
  const double t = -b - std::sqrt(discriminant);
  return t > 0.0 ? t : NOTHING;
}

}  // namespace

double room_distance_mm(double angle_degrees) {
  const double angle = angle_degrees * std::numbers::pi / 180.0;
  const double dx = std::cos(angle);
  const double dy = std::sin(angle);
  double right = to_wall(SCANNER_X, dx, WIDTH);
  const double door_y = SCANNER_Y + right * dy;
  if (right != NOTHING && door_y > DOOR_LOW && door_y < DOOR_HIGH) right = NOTHING;
  const double nearest = std::min({to_wall(SCANNER_X, dx, 0.0), right, to_wall(SCANNER_Y, dy, 0.0),
                                   to_wall(SCANNER_Y, dy, DEPTH), to_pillar(dx, dy)});
  return nearest <= MAX_RANGE_METRES ? nearest * 1000.0 : 0.0;
}

int room_quality(double distance_mm) {
  if (distance_mm <= 0.0) return 0;
  return std::clamp(static_cast<int>(60.0 - distance_mm / 250.0), 8, 63);
}

}  // namespace rplidar_sim
