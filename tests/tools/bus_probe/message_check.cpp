/*
 * Decodes a raw bus payload with the quilnet deserializer that matches its kind, and turns the
 * result into a Verdict: good with a short summary of what was decoded, or bad with a reason.
 * check_message is the entry point. It dispatches to one checker per kind and turns any
 * std::exception thrown while decoding into a bad verdict. kind_named maps a word such as "imu"
 * onto the MessageKind that check_message takes.
 */
#include "message_check.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

namespace bus_probe {
namespace {

namespace ser = quilnet::serialization;

// Columns come before rows, so a frame 640 columns wide and 480 rows high gives "640x480".
std::string size_of(const cv::Mat& data) {
  return std::to_string(data.cols) + "x" + std::to_string(data.rows);
}

Verdict check_scan(ser::ByteView payload) {
  const auto scan = ser::deserialize_lidar_2d(payload);
  if (scan.ranges.empty()) return {false, "a scan without ranges"};
  return {true, std::to_string(scan.ranges.size()) + " ranges"};
}

Verdict check_image(ser::ByteView payload) {
  const auto image = ser::deserialize_image(payload);
  if (image.data.empty()) return {false, "an empty frame"};
  return {true, size_of(image.data) + " " + image.encoding};
}

Verdict check_depth(ser::ByteView payload) {
  const auto depth = ser::deserialize_depth(payload);
  if (depth.data.empty()) return {false, "an empty depth map"};
  return {true, size_of(depth.data) + " depth"};
}

Verdict check_imu(ser::ByteView payload) {
  const auto imu = ser::deserialize_imu(payload);
  // Fails on any NaN or infinity. imu.mag only decides whether the summary mentions a
  // magnetometer; its values are not tested here.
  const auto finite = [](const auto& values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
  };
  if (!finite(imu.acc) || !finite(imu.gyro) || !finite(imu.quat)) {
    return {false, "an IMU reading that is not finite"};
  }
  return {true, std::string("imu") + (imu.mag ? " with magnetometer" : "")};
}

}  // namespace

std::optional<MessageKind> kind_named(std::string_view name) {
  if (name == "scan") return MessageKind::scan;
  if (name == "image") return MessageKind::image;
  if (name == "depth") return MessageKind::depth;
  if (name == "imu") return MessageKind::imu;
  return std::nullopt;
}

Verdict check_message(MessageKind kind, ser::ByteView payload) {
  try {
    switch (kind) {
      case MessageKind::scan:
        return check_scan(payload);
      case MessageKind::image:
        return check_image(payload);
      case MessageKind::depth:
        return check_depth(payload);
      case MessageKind::imu:
        return check_imu(payload);
    }
  } catch (const std::exception& error) {
    // The exception's own message follows the prefix, so the reason shows which decoder step
    // failed.
    return {false, std::string("does not decode: ") + error.what()};
  }
  // Reached only when kind is outside the four enumerators, since each named case returns.
  return {false, "unknown kind"};
}

}  // namespace bus_probe
