#pragma once
// SensorsData: the container that one sensors reading fills (inertial unit and magnetometer).

#include <array>

#include "zed_sdk/types.hpp"

namespace sl {

using Vector3 = std::array<double, 3>;

// An orientation as the four components x, y, z, w.
class Orientation {
 public:
  Orientation() = default;
  explicit Orientation(std::array<double, 4> xyzw) : _xyzw(xyzw) {}
  const std::array<double, 4>& get() const { return _xyzw; }

 private:
  std::array<double, 4> _xyzw{0.0, 0.0, 0.0, 1.0};
};

class Pose {
 public:
  Pose() = default;
  explicit Pose(Orientation orientation) : _orientation(orientation) {}
  const Orientation& get_orientation() const { return _orientation; }

 private:
  Orientation _orientation;
};

// One inertial reading: acceleration in m/s², angular velocity in degrees per second.
class IMUData {
 public:
  IMUData() = default;
  IMUData(Vector3 linear_acceleration, Vector3 angular_velocity, Pose pose, Timestamp timestamp)
      : timestamp(timestamp),
        _linear_acceleration(linear_acceleration),
        _angular_velocity(angular_velocity),
        _pose(pose) {}
  const Vector3& get_linear_acceleration() const { return _linear_acceleration; }
  const Vector3& get_angular_velocity() const { return _angular_velocity; }
  const Pose& get_pose() const { return _pose; }

  Timestamp timestamp;

 private:
  Vector3 _linear_acceleration{};
  Vector3 _angular_velocity{};
  Pose _pose;
};

// One magnetometer reading, in microtesla; is_available is false when the camera has none.
class MagnetometerData {
 public:
  MagnetometerData() = default;
  explicit MagnetometerData(Vector3 field, Timestamp timestamp)
      : is_available(true), timestamp(timestamp), _field(field) {}
  const Vector3& get_magnetic_field_calibrated() const { return _field; }

  bool is_available = false;
  Timestamp timestamp;

 private:
  Vector3 _field{};
};

class SensorsData {
 public:
  SensorsData() = default;
  SensorsData(IMUData imu, MagnetometerData magnetometer)
      : _imu(imu), _magnetometer(magnetometer) {}
  const IMUData& get_imu_data() const { return _imu; }
  const MagnetometerData& get_magnetometer_data() const { return _magnetometer; }

 private:
  IMUData _imu;
  MagnetometerData _magnetometer;
};

}  // namespace sl
