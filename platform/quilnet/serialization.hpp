#pragma once

// Message bodies of the bus. Every message is one MessagePack map whose keys are
// written in a fixed order (docs/bus.md, "Message bodies"); query replies are JSON.
// All functions are pure: they read their argument only and may be called from any
// thread. Decoding bytes that are not a well-formed message of the asked kind
// throws quilnet::Error naming what is wrong.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core/mat.hpp>

#include "quilnet/bytes.hpp"
#include "quilnet/error.hpp"

namespace quilnet::serialization {

using ByteView = std::span<const std::uint8_t>;

// A camera frame: rows x cols x 3, 8-bit, channels in blue-green-red order.
struct ImagePayload {
  cv::Mat data;
  std::int64_t timestamp = 0;  // nanoseconds since the Unix epoch
};

// A depth map: rows x cols, one channel, any numeric element type (kept as is).
struct DepthPayload {
  cv::Mat data;
  std::int64_t timestamp = 0;  // nanoseconds since the Unix epoch
};

// The camera frame message: JPEG of the frame at `quality` (clamped to 0..100).
// `format` names the channel order of `payload.data`; only "bgr" is accepted.
// An empty frame gives empty bytes (nothing to publish).
Bytes serialize_image(const ImagePayload& payload, int quality = 90,
                      std::string_view format = "bgr");

// The depth frame message. The map travels bit for bit; `depth_scale`, or the
// range `min_depth`..`max_depth`, goes along as the writer's description of it
// and never alters a value.
Bytes serialize_depth(const DepthPayload& payload, double depth_scale = 1000.0);
Bytes serialize_depth(const DepthPayload& payload, double min_depth, double max_depth);

// A bare numeric array (element type, shape, little-endian data), no timestamp.
Bytes serialize_array(const cv::Mat& array);

struct ImuMessage {
  std::array<double, 3> acc{};
  std::array<double, 3> gyro{};
  std::array<double, 4> quat{};              // w, x, y, z
  std::int64_t timestamp = 0;                // nanoseconds since the Unix epoch
  std::optional<std::array<double, 3>> mag;  // only when the magnetometer has data
};

Bytes serialize_imu(const ImuMessage& message);

// A 2D scan. Our writers set every field but `qualities`; messages of other
// writers may lack any key but "ranges", so decoding keeps absence visible.
// The serializer writes exactly the fields that are set.
struct Lidar2DMessage {
  std::vector<float> ranges;
  std::optional<std::vector<float>> angles;
  std::optional<std::int64_t> timestamp;  // nanoseconds since the Unix epoch
  std::optional<double> angle_min;
  std::optional<double> angle_max;
  std::optional<double> angle_increment;
  std::optional<double> time_increment;
  std::optional<double> scan_time;
  std::optional<double> range_min;
  std::optional<double> range_max;
  std::optional<std::vector<std::uint32_t>> qualities;
};

Bytes serialize_lidar_2d(const Lidar2DMessage& message);
// Throws quilnet::Error when "ranges" is missing or any present key has the wrong type.
Lidar2DMessage deserialize_lidar_2d(ByteView data);

// The reply of a query service: compact UTF-8 JSON text, keys in the map's order.
Bytes serialize_json(const nlohmann::ordered_json& value);
nlohmann::ordered_json deserialize_json(ByteView data);

// A decoded camera frame message.
struct ImageMessage {
  cv::Mat data;                // rows x cols x 3, 8-bit BGR
  std::int64_t timestamp = 0;  // nanoseconds since the Unix epoch
  std::string encoding;        // "jpeg"
  std::string format;          // channel order of the encoded frame: "bgr"
};

// The JPEG's own header is checked before any pixel is decoded: a declared size of more pixels
// than 7680 x 4320, or other than the message's width and height, is refused.
ImageMessage deserialize_image(ByteView data);

// A decoded depth frame message. The description that the writer chose is set:
// the scale, or the range; neither when another writer left both out.
struct DepthMessage {
  cv::Mat data;
  std::int64_t timestamp = 0;
  std::optional<double> depth_scale;
  std::optional<double> min_depth;
  std::optional<double> max_depth;
};

DepthMessage deserialize_depth(ByteView data);
ImuMessage deserialize_imu(ByteView data);
cv::Mat deserialize_array(ByteView data);

}  // namespace quilnet::serialization
