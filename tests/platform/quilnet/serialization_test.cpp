/*
 * Tests the msgpack codecs for camera images, depth maps, arrays, IMU readings, 2D lidar scans and
 * JSON replies. Each codec is checked for round trips, for the key order and wire types a reader
 * in another language sees through `WireMap`, and for rejecting bad bodies with `quilnet::Error`.
 * Hand-built bodies from `msgpack::packer` and `pack` feed the decoders shapes the serializers
 * never write. JPEG headers are rewritten in place to reach each header check. Fuzz-like loops
 * flip and cut every byte of valid bodies.
 */
#include "quilnet/serialization.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <msgpack.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace quilnet::serialization {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The body as a reader in another language sees it: keys in order and their wire types.
struct WireMap {
  // The handle owns the memory the unpacked objects point into. References from `map()` and `at()`
  // are valid only while this `WireMap` lives.
  msgpack::object_handle handle;

  explicit WireMap(const Bytes& bytes)
      : handle(msgpack::unpack(reinterpret_cast<const char*>(bytes.data()), bytes.size())) {}

  // Precondition: the top-level object is a map. Every test passes serializer output, which is
  // one.
  const msgpack::object_map& map() const { return handle.get().via.map; }

  // Keeps wire order, which is what the "documented order" tests compare; a `std::map` would sort
  // the keys.
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (std::uint32_t i = 0; i < map().size; ++i)
      out.push_back(map().ptr[i].key.as<std::string>());
    return out;
  }

  // Linear scan where the first match wins. An absent key throws `out_of_range` with its name, so
  // the test fails instead of reading some other entry.
  const msgpack::object& at(const std::string& key) const {
    for (std::uint32_t i = 0; i < map().size; ++i) {
      if (map().ptr[i].key.as<std::string>() == key) return map().ptr[i].val;
    }
    throw std::out_of_range(key);
  }
};

// Packs any msgpack-packable value, such as an array or a map of the wrong shape, into a body for
// the decoders.
Bytes pack(const auto& value) {
  msgpack::sbuffer buffer;
  msgpack::pack(buffer, value);
  return Bytes(buffer.data(), buffer.data() + buffer.size());
}

// Compares type, every dimension and the raw bytes. Bitwise comparison lets NaN match NaN, which
// `==` would not. Non-continuous matrices are cloned first, so `memcmp` covers only pixel data and
// not row gaps.
bool same_bits(const cv::Mat& a, const cv::Mat& b) {
  if (a.type() != b.type() || a.size != b.size) return false;
  const cv::Mat ca = a.isContinuous() ? a : a.clone();
  const cv::Mat cb = b.isContinuous() ? b : b.clone();
  return std::memcmp(ca.data, cb.data, ca.total() * ca.elemSize()) == 0;
}

// Smooth colours, like a camera's: JPEG keeps them close at a good quality.
cv::Mat gradient_frame(int rows, int cols) {
  // Produces a BGR frame. Blue ramps with the column, green with the row, and red is a sine of
  // 128±64. For example, column 32 of 64 gets blue 255*32/64 = 127.
  cv::Mat frame(rows, cols, CV_8UC3);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      frame.at<cv::Vec3b>(r, c) =
          cv::Vec3b(static_cast<uchar>(255 * c / cols), static_cast<uchar>(255 * r / rows),
                    static_cast<uchar>(128 + 64 * std::sin(r * 0.1 + c * 0.05)));
    }
  }
  return frame;
}

double mean_abs_error(const cv::Mat& a, const cv::Mat& b) {
  const cv::Scalar per_channel = cv::mean(cv::abs(a - b));
  // Averages the three channel means into one number per frame pair.
  return (per_channel[0] + per_channel[1] + per_channel[2]) / 3.0;
}

// ---------------------------------------------------------------- image

TEST(SerializeImage, RoundTripsAJpegOfTheFrameAtTheGivenQuality) {
  const cv::Mat frame = gradient_frame(48, 64);
  // The timestamp is larger than 32 bits, so any narrowing on the way would change it.
  const std::int64_t timestamp = 1'700'000'000'123'456'789;
  double previous_error = std::numeric_limits<double>::infinity();
  for (int quality : {30, 60, 95}) {
    const Bytes bytes = serialize_image({frame, timestamp}, quality, "bgr");

    // The body's JPEG is exactly what the encoder makes at that quality.
    std::vector<std::uint8_t> jpeg;
    // The serializer must produce byte for byte what `cv::imencode` gives at the same quality.
    cv::imencode(".jpg", frame, jpeg, {cv::IMWRITE_JPEG_QUALITY, quality});
    const WireMap wire(bytes);
    const auto& data = wire.at("data");
    ASSERT_EQ(data.type, msgpack::type::BIN);
    EXPECT_EQ(Bytes(data.via.bin.ptr, data.via.bin.ptr + data.via.bin.size), jpeg) << quality;

    const ImageMessage decoded = deserialize_image(bytes);
    EXPECT_EQ(decoded.timestamp, timestamp);
    EXPECT_EQ(decoded.encoding, "jpeg");
    EXPECT_EQ(decoded.format, "bgr");
    ASSERT_EQ(decoded.data.type(), CV_8UC3);
    ASSERT_EQ(decoded.data.size(), frame.size());
    const double error = mean_abs_error(decoded.data, frame);
    // Qualities 30, 60 and 95 must each decode strictly closer to the source than the one before.
    // The last must also end below 2.0 on average.
    EXPECT_LT(error, previous_error) << "quality " << quality << " must be closer than a lower one";
    previous_error = error;
  }
  EXPECT_LT(previous_error, 2.0);
}

TEST(SerializeImage, WritesItsKeysInTheDocumentedOrder) {
  // A negative timestamp of -5 must survive as a signed integer. Width and height come from
  // columns (16) and rows (8).
  const WireMap wire(serialize_image({gradient_frame(8, 16), -5}, 90, "bgr"));
  EXPECT_THAT(wire.keys(),
              ElementsAre("data", "timestamp", "encoding", "format", "width", "height"));
  EXPECT_EQ(wire.at("timestamp").as<std::int64_t>(), -5);
  EXPECT_EQ(wire.at("encoding").as<std::string>(), "jpeg");
  EXPECT_EQ(wire.at("format").as<std::string>(), "bgr");
  EXPECT_EQ(wire.at("width").as<int>(), 16);
  EXPECT_EQ(wire.at("height").as<int>(), 8);
}

TEST(SerializeImage, ClampsQualityToTheEncodersRange) {
  const cv::Mat frame = gradient_frame(16, 16);
  // Quality 250 must give the same bytes as 100, and -4 the same as 0. Equal output proves
  // clamping rather than rejection.
  EXPECT_EQ(serialize_image({frame, 0}, 250, "bgr"), serialize_image({frame, 0}, 100, "bgr"));
  EXPECT_EQ(serialize_image({frame, 0}, -4, "bgr"), serialize_image({frame, 0}, 0, "bgr"));
}

TEST(SerializeImage, EmptyFrameGivesNothingToPublish) {
  // An empty frame yields an empty body instead of an exception.
  EXPECT_TRUE(serialize_image({cv::Mat(), 1}, 90, "bgr").empty());
}

TEST(SerializeImage, RefusesOtherFormatsAndPixelLayouts) {
  const cv::Mat frame = gradient_frame(4, 4);
  EXPECT_THAT(
      [&] {
        serialize_image({frame, 0}, 90, "rgb");
      },
      ::testing::ThrowsMessage<Error>(HasSubstr("unsupported image format: \"rgb\"")));
  // Only `CV_8UC3` is accepted. Each of these other depth and channel mixes must throw.
  for (int type : {CV_8UC1, CV_8UC4, CV_16UC3, CV_32FC3}) {
    EXPECT_THROW(serialize_image({cv::Mat(4, 4, type, cv::Scalar::all(0)), 0}, 90, "bgr"), Error)
        << type;
  }
}

// Builds an image body by hand, in the serializer's key order, so that "data" can hold a JPEG that
// disagrees with width and height.
Bytes image_message(const std::vector<std::uint8_t>& jpeg, int width, int height) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> packer(buffer);
  packer.pack_map(6);
  packer.pack(std::string("data"));
  packer.pack_bin(static_cast<std::uint32_t>(jpeg.size()));
  packer.pack_bin_body(reinterpret_cast<const char*>(jpeg.data()),
                       static_cast<std::uint32_t>(jpeg.size()));
  packer.pack(std::string("timestamp"));
  packer.pack(1);
  packer.pack(std::string("encoding"));
  packer.pack(std::string("jpeg"));
  packer.pack(std::string("format"));
  packer.pack(std::string("bgr"));
  packer.pack(std::string("width"));
  packer.pack(width);
  packer.pack(std::string("height"));
  packer.pack(height);
  return Bytes(buffer.data(), buffer.data() + buffer.size());
}

// A real JPEG whose frame header (baseline, FF C0) is rewritten to declare another size.
std::vector<std::uint8_t> jpeg_declaring(int width, int height) {
  std::vector<std::uint8_t> jpeg;
  cv::imencode(".jpg", gradient_frame(8, 16), jpeg);
  const std::uint8_t frame_header[] = {0xff, 0xc0};
  const auto at =
      std::search(jpeg.begin(), jpeg.end(), std::begin(frame_header), std::end(frame_header));
  // Fails loudly if the encoder chose a non-baseline frame type, since the offsets below would
  // then be wrong.
  if (at == jpeg.end()) throw std::logic_error("the encoder wrote no baseline frame header");
  // After the FF C0 marker, a baseline frame header holds a 2-byte length, a 1-byte precision,
  // then height and width, both big-endian. Width 12040 is 0x2F08, so `at[7]` = 0x2F and `at[8]` =
  // 0x08.
  at[5] = static_cast<std::uint8_t>(height >> 8);
  at[6] = static_cast<std::uint8_t>(height);
  at[7] = static_cast<std::uint8_t>(width >> 8);
  at[8] = static_cast<std::uint8_t>(width);
  return jpeg;
}

TEST(DeserializeImage, RefusesFromTheJpegHeaderWhatItMustNotDecode) {
  std::vector<std::uint8_t> png;
  cv::imencode(".png", gradient_frame(8, 16), png);
  std::vector<std::uint8_t> frame_header_too_short = jpeg_declaring(16, 8);
  const std::uint8_t baseline[] = {0xff, 0xc0};
  const auto sof = std::search(frame_header_too_short.begin(), frame_header_too_short.end(),
                               std::begin(baseline), std::end(baseline));
  // Offset 9 is the component count, just after the width.
  sof[9] = 2;  // two components in a segment sized for three
  std::vector<std::uint8_t> cut_inside_header = jpeg_declaring(16, 8);
  cut_inside_header.resize(30);  // inside the quantisation table that follows the JFIF segment

  struct Case {
    const char* name;
    std::vector<std::uint8_t> jpeg;
    int width;
    int height;
    const char* error;
  };
  // Each case reaches one header check before decoding. Its error text is compared exactly, behind
  // the shared "cannot decode camera frame message: " prefix.
  const Case cases[] = {
      {"180 megapixels", jpeg_declaring(12040, 14895), 12040, 14895,
       "the JPEG image declares 12040x14895, more than 33177600 pixels"},
      {"not the message's size", jpeg_declaring(16, 8), 32, 8,
       "the JPEG image declares 16x8, the message says 32x8"},
      {"no rows", jpeg_declaring(16, 0), 16, 0, "the JPEG image declares no size"},
      {"cut inside the header", cut_inside_header, 16, 8, "\"data\" has a truncated JPEG header"},
      {"only the start marker", {0xff, 0xd8}, 16, 8, "\"data\" has a truncated JPEG header"},
      {"garbage after the start marker",
       {0xff, 0xd8, 0x12, 0x34},
       16,
       8,
       "\"data\" has a damaged JPEG header"},
      {"scan before any frame header",
       {0xff, 0xd8, 0xff, 0xda, 0x00, 0x02},
       16,
       8,
       "\"data\" has no JPEG frame header"},
      {"frame header of the wrong length", frame_header_too_short, 16, 8,
       "\"data\" has a damaged JPEG frame header"},
      {"PNG", png, 16, 8, "\"data\" is not a JPEG image"},
      {"empty", {}, 16, 8, "\"data\" is not a JPEG image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { deserialize_image(image_message(c.jpeg, c.width, c.height)); },
                ::testing::ThrowsMessage<Error>(::testing::StrEq(
                    std::string("cannot decode camera frame message: ") + c.error)));
  }
  // Control case: the same rewrite with a size matching the message decodes to 16x8. This shows
  // the cases above fail on their own fault and not on the rewrite itself.
  EXPECT_EQ(deserialize_image(image_message(jpeg_declaring(16, 8), 16, 8)).data.size(),
            cv::Size(16, 8));
}

// ---------------------------------------------------------------- depth and arrays

TEST(SerializeDepth, IsLosslessForEveryDepthTypeAndCallForm) {
  cv::Mat metres(3, 5, CV_32F);
  cv::randu(metres, 0.1f, 10.0f);
  // NaN and both infinities must come back bit for bit. `same_bits` checks them by bytes.
  metres.at<float>(0, 0) = std::numeric_limits<float>::quiet_NaN();
  metres.at<float>(1, 1) = std::numeric_limits<float>::infinity();
  metres.at<float>(2, 2) = -std::numeric_limits<float>::infinity();
  cv::Mat millimetres(4, 2, CV_16U);
  cv::randu(millimetres, 0, 65535);
  const cv::Mat wide(6, 9, CV_64F, cv::Scalar(1.0 / 3.0));
  // A 4x3 window into a 6x9 matrix has a row stride longer than its width. The serializer must
  // therefore copy past the gaps.
  const cv::Mat region = wide(cv::Rect(2, 1, 4, 3));  // not continuous

  for (const cv::Mat& map : {metres, millimetres, region}) {
    // Both call forms are tested. The scale form leaves `min_depth` and `max_depth` empty, and the
    // range form leaves `depth_scale` empty.
    const DepthMessage scaled = deserialize_depth(serialize_depth({map, 42}, 1000.0));
    EXPECT_TRUE(same_bits(scaled.data, map));
    EXPECT_EQ(scaled.timestamp, 42);
    EXPECT_EQ(scaled.depth_scale, 1000.0);
    EXPECT_FALSE(scaled.min_depth || scaled.max_depth);

    const DepthMessage ranged = deserialize_depth(serialize_depth({map, 7}, 0.1, 10.0));
    EXPECT_TRUE(same_bits(ranged.data, map));
    EXPECT_EQ(ranged.timestamp, 7);
    EXPECT_FALSE(ranged.depth_scale);
    EXPECT_EQ(ranged.min_depth, 0.1);
    EXPECT_EQ(ranged.max_depth, 10.0);
  }
}

TEST(SerializeDepth, WritesItsKeysInTheDocumentedOrder) {
  const cv::Mat map(2, 3, CV_32F, cv::Scalar(1.5f));
  // With no scale argument the body still carries `depth_scale`, read back as 1000.0.
  const WireMap scaled(serialize_depth({map, 1}));
  EXPECT_THAT(scaled.keys(), ElementsAre("data", "dtype", "shape", "timestamp", "depth_scale"));
  EXPECT_EQ(scaled.at("dtype").as<std::string>(), "float32");
  EXPECT_EQ(scaled.at("shape").as<std::vector<int>>(), (std::vector<int>{2, 3}));
  EXPECT_EQ(scaled.at("depth_scale").type, msgpack::type::FLOAT64) << "a whole scale stays a real";
  EXPECT_EQ(scaled.at("depth_scale").as<double>(), 1000.0);

  const WireMap ranged(serialize_depth({map, 1}, 0.0, 20.0));
  EXPECT_THAT(ranged.keys(),
              ElementsAre("data", "dtype", "shape", "timestamp", "min_depth", "max_depth"));
  EXPECT_EQ(ranged.at("min_depth").type, msgpack::type::FLOAT64);
}

TEST(SerializeDepth, RefusesMultiChannelMaps) {
  // Depth maps must have one channel; three channels throw.
  EXPECT_THROW(serialize_depth({cv::Mat(2, 2, CV_32FC3), 0}), Error);
}

TEST(SerializeArray, RoundTripsEveryElementTypeAndChannelCount) {
  struct Case {
    int type;
    const char* dtype;
  };
  // Each OpenCV depth maps to a dtype name. Extra channels add a trailing shape dimension, so
  // `CV_8UC3` at 5x7 gives [5, 7, 3] while one channel gives [5, 7].
  const Case cases[] = {{CV_8UC3, "uint8"},    {CV_8SC1, "int8"},    {CV_16UC1, "uint16"},
                        {CV_16SC2, "int16"},   {CV_32SC1, "int32"},  {CV_16FC1, "float16"},
                        {CV_32FC4, "float32"}, {CV_64FC1, "float64"}};
  for (const auto& c : cases) {
    cv::Mat array(5, 7, c.type);
    // Values in [0, 100) fit every listed type, int8 included.
    cv::randu(array, 0, 100);
    const Bytes bytes = serialize_array(array);
    const WireMap wire(bytes);
    EXPECT_THAT(wire.keys(), ElementsAre("data", "dtype", "shape")) << c.dtype;
    EXPECT_EQ(wire.at("dtype").as<std::string>(), c.dtype);
    std::vector<int> shape{5, 7};
    if (array.channels() > 1) shape.push_back(array.channels());
    EXPECT_EQ(wire.at("shape").as<std::vector<int>>(), shape) << c.dtype;
    EXPECT_TRUE(same_bits(deserialize_array(bytes), array)) << c.dtype;
  }
}

TEST(SerializeArray, EmptyArrayRoundTrips) {
  // A 0x0 matrix round-trips to an empty matrix instead of throwing.
  EXPECT_TRUE(deserialize_array(serialize_array(cv::Mat(0, 0, CV_32F))).empty());
}

// ---------------------------------------------------------------- IMU

TEST(SerializeImu, RoundTripsWithAndWithoutMagnetometer) {
  // The aggregate order is acc, gyro, quat, timestamp, mag. Whole values such as 9.0 must still be
  // written as float64.
  ImuMessage message{
      {0.0, 9.0, -9.81}, {0.01, -0.02, 0.03}, {0.9, 0.1, 0.2, 0.3}, 123456789, std::nullopt};

  const Bytes without = serialize_imu(message);
  const WireMap wire(without);
  EXPECT_THAT(wire.keys(), ElementsAre("acc", "gyro", "quat", "timestamp"));
  for (const auto& element : wire.at("acc").as<std::vector<msgpack::object>>()) {
    EXPECT_EQ(element.type, msgpack::type::FLOAT64) << "whole readings stay reals";
  }
  const ImuMessage decoded = deserialize_imu(without);
  EXPECT_EQ(decoded.acc, message.acc);
  EXPECT_EQ(decoded.gyro, message.gyro);
  EXPECT_EQ(decoded.quat, message.quat);
  EXPECT_EQ(decoded.timestamp, message.timestamp);
  EXPECT_FALSE(decoded.mag);

  // "mag" is written only when present, and then as the last key.
  message.mag = std::array<double, 3>{21.5, -4.25, 40.0};
  const Bytes with = serialize_imu(message);
  EXPECT_THAT(WireMap(with).keys(), ElementsAre("acc", "gyro", "quat", "timestamp", "mag"));
  EXPECT_EQ(deserialize_imu(with).mag, message.mag);
}

// ---------------------------------------------------------------- lidar

Lidar2DMessage full_scan() {
  Lidar2DMessage scan;
  // The ranges include 0 and infinity. The quality 4'000'000'000 exceeds int32, so it checks that
  // qualities stay unsigned 32-bit.
  scan.ranges = {0.1f, 2.0f, 0.0f, std::numeric_limits<float>::infinity()};
  scan.angles = std::vector<float>{-3.1415927f, -1.0f, 1.0f, 3.1415927f};
  scan.timestamp = 1'500'000'000;
  scan.angle_min = -3.141592653589793;
  scan.angle_max = 3.141592653589793;
  scan.angle_increment = 0.004363323129985824;
  scan.time_increment = 0.0;
  scan.scan_time = 0.1;
  scan.range_min = 0.15;
  scan.range_max = 12.0;
  scan.qualities = std::vector<std::uint32_t>{0, 127, 255, 4'000'000'000u};
  return scan;
}

TEST(SerializeLidar2D, RoundTripsEveryFieldWithTheDocumentedTypesAndOrder) {
  const Lidar2DMessage scan = full_scan();
  const Bytes bytes = serialize_lidar_2d(scan);

  const WireMap wire(bytes);
  EXPECT_THAT(wire.keys(), ElementsAre("ranges", "angles", "timestamp", "angle_min", "angle_max",
                                       "angle_increment", "time_increment", "scan_time",
                                       "range_min", "range_max", "qualities"));
  for (const auto& element : wire.at("ranges").as<std::vector<msgpack::object>>()) {
    // Ranges go out as float32 even when whole. Here 2.0 is the case that would otherwise become
    // an integer.
    EXPECT_EQ(element.type, msgpack::type::FLOAT32) << "a range of 2.0 must not become an integer";
  }
  EXPECT_EQ(wire.at("time_increment").type, msgpack::type::FLOAT64);
  EXPECT_EQ(wire.at("range_max").type, msgpack::type::FLOAT64);
  // A positive timestamp is packed as msgpack's unsigned integer type.
  EXPECT_EQ(wire.at("timestamp").type, msgpack::type::POSITIVE_INTEGER);

  const Lidar2DMessage decoded = deserialize_lidar_2d(bytes);
  EXPECT_EQ(decoded.ranges, scan.ranges);
  EXPECT_EQ(decoded.angles, scan.angles);
  EXPECT_EQ(decoded.timestamp, scan.timestamp);
  EXPECT_EQ(decoded.angle_min, scan.angle_min);
  EXPECT_EQ(decoded.angle_max, scan.angle_max);
  EXPECT_EQ(decoded.angle_increment, scan.angle_increment);
  EXPECT_EQ(decoded.time_increment, scan.time_increment);
  EXPECT_EQ(decoded.scan_time, scan.scan_time);
  EXPECT_EQ(decoded.range_min, scan.range_min);
  EXPECT_EQ(decoded.range_max, scan.range_max);
  EXPECT_EQ(decoded.qualities, scan.qualities);
}

TEST(SerializeLidar2D, ScanWithoutQualitiesOrRangesRoundTrips) {
  Lidar2DMessage scan = full_scan();
  scan.ranges.clear();
  // Angles stay present but empty, while qualities are dropped. Dropped qualities mean no key at
  // all, so "range_max" ends the map and angles decode as an empty vector, not as absent.
  scan.angles->clear();
  scan.qualities.reset();
  const Bytes bytes = serialize_lidar_2d(scan);
  EXPECT_EQ(WireMap(bytes).keys().back(), "range_max");
  const Lidar2DMessage decoded = deserialize_lidar_2d(bytes);
  EXPECT_TRUE(decoded.ranges.empty());
  EXPECT_EQ(decoded.angles, std::vector<float>{});
  EXPECT_FALSE(decoded.qualities);
}

// The decoder narrows float64 ranges to float and treats nil "angle_min" as absent. It reads
// integer 1 as 1.0, ignores "frame_id", and leaves every unwritten key empty.
TEST(DeserializeLidar2D, KeepsKeysThatAnotherWriterLeftOutAbsent) {
  // A writer in another language: float64 ranges, nil for an unknown value, an extra key.
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> packer(buffer);
  packer.pack_map(4);
  packer.pack(std::string("ranges"));
  packer.pack(std::vector<double>{1.5, 2.25});
  packer.pack(std::string("angle_min"));
  packer.pack_nil();
  packer.pack(std::string("scan_time"));
  packer.pack(1);
  packer.pack(std::string("frame_id"));
  packer.pack(std::string("laser"));

  const Lidar2DMessage decoded =
      deserialize_lidar_2d(Bytes(buffer.data(), buffer.data() + buffer.size()));
  EXPECT_EQ(decoded.ranges, (std::vector<float>{1.5f, 2.25f}));
  EXPECT_FALSE(decoded.angles);
  EXPECT_FALSE(decoded.timestamp);
  EXPECT_FALSE(decoded.angle_min);
  EXPECT_EQ(decoded.scan_time, 1.0);
  EXPECT_FALSE(decoded.range_max);
  EXPECT_FALSE(decoded.qualities);
}

// ---------------------------------------------------------------- JSON

TEST(SerializeJson, WritesCompactUtf8InTheMapsKeyOrder) {
  // `ordered_json` keeps insertion order. The output must be compact, keep 30.0 as a real, write
  // "é" as raw UTF-8 and turn `nullptr` into null.
  nlohmann::ordered_json reply;
  reply["stream_type"] = "rgb";
  reply["fps"] = 30.0;
  reply["port"] = 50000;
  reply["name"] = "caméra";
  reply["enabled"] = nullptr;
  const Bytes bytes = serialize_json(reply);
  EXPECT_EQ(
      std::string(bytes.begin(), bytes.end()),
      "{\"stream_type\":\"rgb\",\"fps\":30.0,\"port\":50000,\"name\":\"caméra\",\"enabled\":null}");
  EXPECT_EQ(deserialize_json(bytes), reply);
}

TEST(SerializeJson, ReplacesInvalidUtf8InsteadOfFailingTheReply) {
  // The invalid byte 0xFF becomes U+FFFD (EF BF BD) instead of making the serializer throw.
  const Bytes bytes = serialize_json({{"device", std::string("cam\xff")}});
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "{\"device\":\"cam\xEF\xBF\xBD\"}");
}

// ---------------------------------------------------------------- bad input

TEST(Deserialize, RejectsBytesThatAreNotAMessageOfItsKind) {
  const Bytes image = serialize_image({gradient_frame(8, 8), 1}, 90, "bgr");
  // A default `ImuMessage` gives a valid IMU body, which the image decoder must refuse.
  const Bytes imu = serialize_imu({});
  Bytes truncated = image;
  truncated.resize(truncated.size() / 2);
  Bytes trailing = imu;
  // 0xc0 is a complete msgpack nil, so the body is a whole map followed by one extra object.
  trailing.push_back(0xc0);
  // A map that claims four billion entries in six bytes.
  const Bytes forged = {0xdf, 0xff, 0xff, 0xff, 0xff, 0xa1};
  // Image whose JPEG bytes are damaged at the start.
  Bytes damaged = image;
  const std::uint8_t start_of_image[] = {0xff, 0xd8};
  const auto jpeg_start = std::search(damaged.begin(), damaged.end(), std::begin(start_of_image),
                                      std::end(start_of_image));
  ASSERT_NE(jpeg_start, damaged.end());
  // Zeroing 64 bytes from the first FF D8 in the body wipes the JPEG start and header while the
  // msgpack framing stays intact.
  std::fill(jpeg_start, jpeg_start + 64, 0x00);

  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Every decoder must throw `Error` on each input. The empty map fails because required keys are
  // missing.
  const Case inputs[] = {
      {"empty", {}},
      {"not msgpack", {0xc1}},
      {"truncated", truncated},
      {"trailing bytes", trailing},
      {"forged length", forged},
      {"array, not map", pack(std::vector<int>{1, 2})},
      {"empty map", pack(std::map<std::string, int>{})},
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.name);
    EXPECT_THROW(deserialize_image(input.bytes), Error);
    EXPECT_THROW(deserialize_depth(input.bytes), Error);
    EXPECT_THROW(deserialize_array(input.bytes), Error);
    EXPECT_THROW(deserialize_imu(input.bytes), Error);
    EXPECT_THROW(deserialize_lidar_2d(input.bytes), Error);
  }
  EXPECT_THROW(deserialize_image(imu), Error);
  EXPECT_THROW(deserialize_image(damaged), Error);
  // JSON cut off inside a key must throw `Error` too.
  EXPECT_THROW(deserialize_json(Bytes{'{', '"', 'a'}), Error);
}

// Damage anywhere in a body, as a broken peer might send it: every decoder either
// decodes or throws quilnet::Error; nothing else escapes and nothing crashes.
TEST(Deserialize, SurvivesEveryTruncationAndByteFlip) {
  cv::Mat array(3, 2, CV_16UC2, cv::Scalar(500, 7));
  Lidar2DMessage scan;
  scan.ranges = {1.0f, 2.5f};
  scan.angles = std::vector<float>{0.0f, 1.0f};
  scan.timestamp = 99;
  scan.range_max = 8.0;
  scan.qualities = std::vector<std::uint32_t>{3, 255};
  ImuMessage imu;
  imu.mag = std::array<double, 3>{1, 2, 3};

  // Swallows only `Error`. Any other exception escapes and fails `EXPECT_NO_THROW`, and a crash
  // stops the whole run.
  const auto survives = [](auto decode, const Bytes& bytes) {
    try {
      decode(bytes);
    } catch (const Error&) {
    }
  };
  const auto check = [&](auto decode, const Bytes& valid) {
    // For each index i, the loop flips all bits of byte i and also decodes the prefix of length i.
    // That covers the empty body up to one byte short.
    for (std::size_t i = 0; i < valid.size(); ++i) {
      Bytes damaged = valid;
      damaged[i] ^= 0xff;
      EXPECT_NO_THROW(survives(decode, damaged)) << "flip at " << i;
      EXPECT_NO_THROW(
          survives(decode, Bytes(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(i))))
          << "cut at " << i;
    }
  };
  check(deserialize_image, serialize_image({gradient_frame(8, 8), 1}, 50, "bgr"));
  check(deserialize_depth,
        serialize_depth({cv::Mat(2, 3, CV_32F, cv::Scalar(1.25f)), 2}, 0.5, 9.0));
  check(deserialize_array, serialize_array(array));
  check(deserialize_imu, serialize_imu(imu));
  check(deserialize_lidar_2d, serialize_lidar_2d(scan));
}

TEST(Deserialize, NamesTheMessageAndTheFaultyKey) {
  // Returns "no error" when nothing throws, so a failed comparison shows that case plainly.
  const auto message_of = [](auto decode, const Bytes& bytes) {
    try {
      decode(bytes);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // A one-key map without "ranges" names the first required key that is missing.
  EXPECT_EQ(message_of(deserialize_lidar_2d, pack(std::map<std::string, int>{{"timestamp", 1}})),
            "cannot decode lidar scan message: \"ranges\" is missing");
  EXPECT_EQ(
      message_of(deserialize_lidar_2d, pack(std::map<std::string, std::string>{{"ranges", "far"}})),
      "cannot decode lidar scan message: \"ranges\" must be an array");
  // "acc" holds two numbers, so the message reports both the required and the actual count.
  EXPECT_EQ(message_of(deserialize_imu,
                       pack(std::map<std::string, std::vector<double>>{
                           {"acc", {1, 2}}, {"gyro", {1, 2, 3}}, {"quat", {1, 0, 0, 0}}})),
            "cannot decode IMU message: \"acc\" must hold 3 numbers, not 2");

  // An array whose data does not fill its shape.
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> packer(buffer);
  // A single-channel uint16 array of shape 3x2 needs 3*2*2 = 12 bytes, but "data" holds 8.
  packer.pack_map(3);
  packer.pack(std::string("data"));
  packer.pack_bin(8);
  packer.pack_bin_body("\0\1\2\3\4\5\6\7", 8);
  packer.pack(std::string("dtype"));
  packer.pack(std::string("uint16"));
  packer.pack(std::string("shape"));
  packer.pack(std::vector<int>{3, 2});
  EXPECT_EQ(
      message_of(deserialize_array, Bytes(buffer.data(), buffer.data() + buffer.size())),
      "cannot decode array message: \"data\" holds 8 bytes where \"shape\" and \"dtype\" need 12");
}

}  // namespace
}  // namespace quilnet::serialization
