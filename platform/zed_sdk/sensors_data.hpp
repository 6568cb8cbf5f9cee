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
  explicit Orientation(std::array<double, 4> xyzw) : xyzw_(xyzw) {}
  const std::array<double, 4>& get() const { return xyzw_; }

 private:
  std::array<double, 4> xyzw_{0.0, 0.0, 0.0, 1.0};
};

class Pose {
 public:
  Pose() = default;
  explicit Pose(Orientation orientation) : orientation_(orientation) {}
  const Orientation& get_orientation() const { return orientation_; }

 private:
  Orientation orientation_;
};

// One inertial reading: acceleration in m/s², angular velocity in degrees per second.
class IMUData {
 public:
  IMUData() = default;
  IMUData(Vector3 linear_acceleration, Vector3 angular_velocity, Pose pose, Timestamp timestamp)
      : timestamp(timestamp),
        linear_acceleration_(linear_acceleration),
        angular_velocity_(angular_velocity),
        pose_(pose) {}
  const Vector3& get_linear_acceleration() const { return linear_acceleration_; }
  const Vector3& get_angular_velocity() const { return angular_velocity_; }
  const Pose& get_pose() const { return pose_; }

  Timestamp timestamp;

 private:
  Vector3 linear_acceleration_{};
  Vector3 angular_velocity_{};
  Pose pose_;
};

// One magnetometer reading, in microtesla; is_available is false when the camera has none.
class MagnetometerData {
 public:
  MagnetometerData() = default;
  explicit MagnetometerData(Vector3 field, Timestamp timestamp)
      : is_available(true), timestamp(timestamp), field_(field) {}
  const Vector3& get_magnetic_field_calibrated() const { return field_; }

  bool is_available = false;
  Timestamp timestamp;

 private:
  Vector3 field_{};
};

class SensorsData {
 public:
  SensorsData() = default;
  SensorsData(IMUData imu, MagnetometerData magnetometer)
      : imu_(imu), magnetometer_(magnetometer) {}
  const IMUData& get_imu_data() const { return imu_; }
  const MagnetometerData& get_magnetometer_data() const { return magnetometer_; }

 private:
  IMUData imu_;
  MagnetometerData magnetometer_;
};

}  // namespace sl
