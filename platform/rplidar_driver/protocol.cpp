/*
 * Encodes and decodes the scanner's packets as plain byte arrays, keeping no state except
 * RequestParser's buffer. A request is a start byte and a command, plus size, payload and XOR
 * checksum when bit 7 of the command is set. Replies open with a 7-byte descriptor, followed by
 * device info, health or 5-byte scan samples, and each encode function mirrors its decode
 * function's byte layout.
 */
#include "rplidar_driver/protocol.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace rplidar::protocol {
namespace {

bool carries_payload(std::uint8_t command) { return (command & 0x80) != 0; }

std::uint8_t xor_of(std::span<const std::uint8_t> bytes) {
  std::uint8_t sum = 0;
  for (auto byte : bytes) sum ^= byte;
  return sum;
}

}  // namespace

std::vector<std::uint8_t> encode_request(std::uint8_t command,
                                         std::span<const std::uint8_t> payload) {
  // A request without payload is just these two bytes; STOP is A5 25.
  std::vector<std::uint8_t> bytes{REQUEST_START, command};
  if (!carries_payload(command)) {
    if (!payload.empty()) throw std::invalid_argument("this command carries no payload");
    return bytes;
  }
  if (payload.size() > 255) throw std::invalid_argument("request payload over 255 bytes");
  bytes.push_back(static_cast<std::uint8_t>(payload.size()));
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  // The checksum is the XOR of every byte before it, start byte, command and size included, so a
  // 2-byte payload gives a 6-byte request.
  bytes.push_back(xor_of(bytes));
  return bytes;
}

std::vector<Request> RequestParser::feed(std::span<const std::uint8_t> bytes) {
  _pending.insert(_pending.end(), bytes.begin(), bytes.end());
  std::vector<Request> requests;
  std::size_t pos = 0;
  while (pos < _pending.size()) {
    if (_pending[pos] != REQUEST_START) {
      ++pos;
      continue;
    }
    // An incomplete request stays in _pending from its start byte on, and the next feed resumes
    // there: feeding A5 and then 25 yields STOP on the second call.
    if (_pending.size() - pos < 2) break;
    const std::uint8_t command = _pending[pos + 1];
    if (!carries_payload(command)) {
      requests.push_back({command, {}});
      pos += 2;
      continue;
    }
    if (_pending.size() - pos < 3) break;
    const std::size_t size = _pending[pos + 2];
    const std::size_t total = 3 + size + 1;
    if (_pending.size() - pos < total) break;
    const auto packet = std::span(_pending).subspan(pos, total);
    if (xor_of(packet.first(total - 1)) == packet.back()) {
      requests.push_back({command, {packet.begin() + 3, packet.end() - 1}});
      pos += total;
    } else {
      // Advancing one byte rather than the whole packet lets a start byte inside the rejected
      // bytes begin a real request.
      ++pos;  // not a request after all: look for the next start byte
    }
  }
  _pending.erase(_pending.begin(), _pending.begin() + static_cast<std::ptrdiff_t>(pos));
  return requests;
}

std::array<std::uint8_t, DESCRIPTOR_SIZE> encode_descriptor(const Descriptor& descriptor) {
  // Length fills the low 30 bits and the send mode the top 2, stored little-endian: length 5,
  // multiple, type 0x81 encodes as A5 5A 05 00 00 40 81.
  const std::uint32_t word =
      (descriptor.length & 0x3FFFFFFF) | (static_cast<std::uint32_t>(descriptor.mode) << 30);
  return {DESCRIPTOR_SYNC1,
          DESCRIPTOR_SYNC2,
          static_cast<std::uint8_t>(word),
          static_cast<std::uint8_t>(word >> 8),
          static_cast<std::uint8_t>(word >> 16),
          static_cast<std::uint8_t>(word >> 24),
          descriptor.data_type};
}

std::optional<Descriptor> decode_descriptor(std::span<const std::uint8_t, DESCRIPTOR_SIZE> bytes) {
  if (bytes[0] != DESCRIPTOR_SYNC1 || bytes[1] != DESCRIPTOR_SYNC2) return std::nullopt;
  // The top byte is widened to 32 bits before its shift, since shifting the promoted int by 24
  // could reach its sign bit.
  const std::uint32_t word =
      bytes[2] | (bytes[3] << 8) | (bytes[4] << 16) | (static_cast<std::uint32_t>(bytes[5]) << 24);
  const std::uint32_t mode = word >> 30;
  if (mode > 1) return std::nullopt;
  return Descriptor{word & 0x3FFFFFFF, static_cast<SendMode>(mode), bytes[6]};
}

std::array<std::uint8_t, DEVICE_INFO_SIZE> encode_device_info(
    int model, int firmware_version, int hardware_version,
    const std::array<std::uint8_t, 16>& serial) {
  std::array<std::uint8_t, DEVICE_INFO_SIZE> bytes{};
  bytes[0] = static_cast<std::uint8_t>(model);
  // Firmware goes minor byte first: 0x011D becomes 1D 01, and decode_device_info rebuilds it from
  // bytes 1 and 2.
  bytes[1] = static_cast<std::uint8_t>(firmware_version & 0xFF);
  bytes[2] = static_cast<std::uint8_t>((firmware_version >> 8) & 0xFF);
  bytes[3] = static_cast<std::uint8_t>(hardware_version);
  std::copy(serial.begin(), serial.end(), bytes.begin() + 4);
  return bytes;
}

DeviceInfo decode_device_info(std::span<const std::uint8_t, DEVICE_INFO_SIZE> bytes) {
  DeviceInfo info;
  info.model = bytes[0];
  info.firmware_version = (bytes[2] << 8) | bytes[1];
  info.hardware_version = bytes[3];
  char hex[3];
  // Each serial byte becomes two uppercase hex digits in wire order, 16 bytes giving 32
  // characters; hex holds the two digits and the terminator.
  for (std::size_t i = 4; i < DEVICE_INFO_SIZE; ++i) {
    std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
    info.serial_number += hex;
  }
  return info;
}

std::array<std::uint8_t, HEALTH_SIZE> encode_health(const HealthInfo& health) {
  return {static_cast<std::uint8_t>(health.status), static_cast<std::uint8_t>(health.error_code),
          static_cast<std::uint8_t>(health.error_code >> 8)};
}

HealthInfo decode_health(std::span<const std::uint8_t, HEALTH_SIZE> bytes) {
  return {bytes[0], bytes[1] | (bytes[2] << 8)};
}

std::array<std::uint8_t, SAMPLE_SIZE> encode_sample(const Sample& sample) {
  // Byte 0 holds quality above a start bit and its inverse; byte 1 holds the low 7 angle bits
  // above a check bit of 1, byte 2 the rest. 90 degrees is 5760 in q6, giving bytes 1 and 2 of 01
  // and 2D.
  const int start = sample.start ? 1 : 0;
  return {static_cast<std::uint8_t>((sample.quality << 2) | ((1 - start) << 1) | start),
          static_cast<std::uint8_t>(((sample.angle_q6 & 0x7F) << 1) | 1),
          static_cast<std::uint8_t>(sample.angle_q6 >> 7),
          static_cast<std::uint8_t>(sample.distance_q2 & 0xFF),
          static_cast<std::uint8_t>(sample.distance_q2 >> 8)};
}

std::optional<Sample> decode_sample(std::span<const std::uint8_t, SAMPLE_SIZE> bytes) {
  const bool start = (bytes[0] & 1) != 0;
  const bool inverse_start = (bytes[0] & 2) != 0;
  if (start == inverse_start || (bytes[1] & 1) == 0) return std::nullopt;
  const auto angle_q6 = static_cast<std::uint16_t>((bytes[1] >> 1) | (bytes[2] << 7));
  // The 15-bit angle field can reach 32767, past the 23040 of a full turn.
  if (angle_q6 >= FULL_TURN_Q6) return std::nullopt;
  return Sample{bytes[0] >> 2, start, angle_q6,
                static_cast<std::uint16_t>(bytes[3] | (bytes[4] << 8))};
}

}  // namespace rplidar::protocol
