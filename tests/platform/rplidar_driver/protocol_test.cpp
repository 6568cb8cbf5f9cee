// The wire format against the worked examples of the scanner's protocol.

#include <gtest/gtest.h>

#include <vector>

#include "rplidar_driver/protocol.hpp"

namespace rplidar::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies a fixed-size encoder result into a vector, so EXPECT_EQ can compare it with Bytes
// literals.
template <std::size_t N>
Bytes bytes_of(const std::array<std::uint8_t, N>& array) {
  return {array.begin(), array.end()};
}

TEST(Protocol, EncodesRequestsWithAndWithoutPayload) {
  // A request without payload is just the 0xA5 sync byte followed by the command.
  EXPECT_EQ(encode_request(command::GET_HEALTH), (Bytes{0xA5, 0x52}));
  EXPECT_EQ(encode_request(command::SCAN), (Bytes{0xA5, 0x20}));
  EXPECT_EQ(encode_request(0x82, Bytes{0, 0, 0, 0, 0}),
            (Bytes{0xA5, 0x82, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x22}));
  EXPECT_EQ(encode_request(0xF0, Bytes{0x94, 0x02}), (Bytes{0xA5, 0xF0, 0x02, 0x94, 0x02, 0xC1}));
  EXPECT_EQ(encode_request(0xA8, Bytes{0x58, 0x02}), (Bytes{0xA5, 0xA8, 0x02, 0x58, 0x02, 0x55}));
  // A payload on SCAN is refused with invalid_argument.
  EXPECT_THROW(encode_request(command::SCAN, Bytes{1}), std::invalid_argument);
}

TEST(Protocol, ParsesRequestsAcrossFeedsAndSkipsNoise) {
  // One parser is fed across all four calls, so a request begun in one feed can end in the next.
  RequestParser parser;
  // Bytes before the sync byte are skipped, and the trailing 0xA5 is held until the next feed.
  EXPECT_TRUE(parser.feed(Bytes{0x00, 0x13, 0xA5}).empty());
  EXPECT_EQ(parser.feed(Bytes{0x52, 0xA5, 0x82, 0x05, 0, 0, 0}),
            (std::vector<Request>{{0x52, {}}}));
  // The 0x82 request whose five-byte payload began in the previous feed completes here with its
  // checksum 0x22.
  EXPECT_EQ(parser.feed(Bytes{0, 0, 0x22, 0xA5, 0x25}),
            (std::vector<Request>{{0x82, {0, 0, 0, 0, 0}}, {0x25, {}}}));
  // A payload request with a wrong checksum is dropped; the parser resynchronises after it.
  EXPECT_EQ(parser.feed(Bytes{0xA5, 0xF0, 0x02, 0x94, 0x02, 0xC2, 0xA5, 0x40}),
            (std::vector<Request>{{0x40, {}}}));
}

TEST(Protocol, DescriptorsOfTheDocumentedReplies) {
  // Each descriptor is 0xA5 0x5A, a length in the following bytes (0x14 is 20, 0x54 is 84), a mode
  // byte where 0x40 means multiple and 0x00 single, then the data type.
  const std::vector<std::pair<Bytes, Descriptor>> cases{
      {{0xA5, 0x5A, 0x05, 0x00, 0x00, 0x40, 0x81}, {5, SendMode::multiple, 0x81}},
      {{0xA5, 0x5A, 0x14, 0x00, 0x00, 0x00, 0x04}, {20, SendMode::single, 0x04}},
      {{0xA5, 0x5A, 0x03, 0x00, 0x00, 0x00, 0x06}, {3, SendMode::single, 0x06}},
      {{0xA5, 0x5A, 0x54, 0x00, 0x00, 0x40, 0x82}, {84, SendMode::multiple, 0x82}},
  };
  // Both directions are checked: encoding must give the bytes, and decoding the first
  // DESCRIPTOR_SIZE bytes must give the descriptor back.
  for (const auto& [bytes, descriptor] : cases) {
    EXPECT_EQ(bytes_of(encode_descriptor(descriptor)), bytes);
    EXPECT_EQ(decode_descriptor(std::span(bytes).first<DESCRIPTOR_SIZE>()), descriptor);
  }
  // Mode bits of 0x80 are not a valid mode, so the descriptor is refused.
  const Bytes reserved_mode{0xA5, 0x5A, 0x05, 0x00, 0x00, 0x80, 0x81};
  EXPECT_FALSE(decode_descriptor(std::span(reserved_mode).first<DESCRIPTOR_SIZE>()));
  // A second sync byte other than 0x5A is refused.
  const Bytes bad_sync{0xA5, 0x5B, 0x05, 0x00, 0x00, 0x40, 0x81};
  EXPECT_FALSE(decode_descriptor(std::span(bad_sync).first<DESCRIPTOR_SIZE>()));
}

TEST(Protocol, SampleOfTheWorkedExampleRoundTrips) {
  // Byte 0 is the quality shifted left by two, with the start flag in bit 0 and its inverse in bit
  // 1: 47 << 2 = 0xBC, plus 1 gives 0xBD. Bytes 1 and 2 hold angle_q6 << 1 with a check bit, 5760
  // << 1 | 1 = 0x2D01. Bytes 3 and 4 hold distance_q2 low byte first, 4000 = 0x0FA0.
  const Sample start{47, true, 5760, 4000};  // quality 47, 90.0 degrees, 1000.0 mm
  const Bytes start_bytes{0xBD, 0x01, 0x2D, 0xA0, 0x0F};
  EXPECT_EQ(bytes_of(encode_sample(start)), start_bytes);
  EXPECT_EQ(decode_sample(std::span(start_bytes).first<SAMPLE_SIZE>()), start);

  const Sample middle{47, false, 5760, 4000};
  // Clearing the start flag sets its inverse bit: 0xBC | 0x02 = 0xBE.
  const Bytes middle_bytes{0xBE, 0x01, 0x2D, 0xA0, 0x0F};
  EXPECT_EQ(bytes_of(encode_sample(middle)), middle_bytes);
  EXPECT_EQ(decode_sample(std::span(middle_bytes).first<SAMPLE_SIZE>()), middle);

  // The largest valid angle, the largest distance and the top 6-bit quality must survive the round
  // trip.
  const Sample edge{63, false, FULL_TURN_Q6 - 1, 0xFFFF};
  EXPECT_EQ(decode_sample(encode_sample(edge)), edge);
}

TEST(Protocol, CorruptedSamplesAreRefused) {
  const std::vector<Bytes> corrupted{
      {0xBF, 0x01, 0x2D, 0xA0, 0x0F},  // start flag equals its inverse (both set)
      {0xBC, 0x01, 0x2D, 0xA0, 0x0F},  // both clear
      {0xBD, 0x00, 0x2D, 0xA0, 0x0F},  // check bit clear
      {0xBD, 0x01, 0xB4, 0xA0, 0x0F},  // 360.0 degrees
      {0xBD, 0xFF, 0xFF, 0xA0, 0x0F},  // the largest angle the bits hold
  };
  // Each must decode to an empty optional: flag and inverse equal, check bit clear, or angle_q6 at
  // or above a full turn. For example, 0xB4 in byte 2 gives 0xB4 << 7 = 23040 = 360 × 64.
  for (const auto& bytes : corrupted) {
    EXPECT_FALSE(decode_sample(std::span(bytes).first<SAMPLE_SIZE>()))
        << testing::PrintToString(bytes);
  }
}

TEST(Protocol, DeviceInfoAndHealthRoundTrip) {
  std::array<std::uint8_t, 16> serial{};
  for (std::size_t i = 0; i < serial.size(); ++i) serial[i] = static_cast<std::uint8_t>(i * 17);
  const auto bytes = encode_device_info(0x18, 285, 7, serial);
  // Firmware 285 is sent low byte first, 0x1D then 0x01, between the model and the hardware
  // version.
  EXPECT_EQ((Bytes{bytes.begin(), bytes.begin() + 4}), (Bytes{0x18, 0x1D, 0x01, 0x07}));
  const auto info = decode_device_info(bytes);
  EXPECT_EQ(info.model, 0x18);
  EXPECT_EQ(info.firmware_version, 285);
  EXPECT_EQ(info.hardware_version, 7);
  // The serial is the sixteen bytes as upper-case hex; i * 17 gives 0x00, 0x11, up to 0xFF.
  EXPECT_EQ(info.serial_number, "00112233445566778899AABBCCDDEEFF");

  const Bytes good{0x00, 0x00, 0x00};
  const auto health = decode_health(std::span(good).first<HEALTH_SIZE>());
  EXPECT_EQ(health.status, 0);
  EXPECT_EQ(health.error_code, 0);
  const auto error = decode_health(encode_health({2, 0x1234}));
  EXPECT_EQ(error.status, 2);
  EXPECT_EQ(error.error_code, 0x1234);
  // Health is the status byte, then the error code low byte first: 0x1234 becomes 0x34, 0x12.
  EXPECT_EQ(bytes_of(encode_health({2, 0x1234})), (Bytes{0x02, 0x34, 0x12}));
}

}  // namespace
}  // namespace rplidar::protocol
