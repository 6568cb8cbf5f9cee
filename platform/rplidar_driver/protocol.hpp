#pragma once
// The scanner's wire format: requests, response descriptors, GET_INFO and GET_HEALTH payloads and
// standard scan samples. Pure functions, shared by the driver and the scanner simulator.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rplidar_driver/device.hpp"

namespace rplidar::protocol {

inline constexpr std::uint8_t REQUEST_START = 0xA5;
inline constexpr std::uint8_t DESCRIPTOR_SYNC1 = 0xA5;
inline constexpr std::uint8_t DESCRIPTOR_SYNC2 = 0x5A;

namespace command {
inline constexpr std::uint8_t STOP = 0x25;
inline constexpr std::uint8_t RESET = 0x40;
inline constexpr std::uint8_t SCAN = 0x20;
inline constexpr std::uint8_t FORCE_SCAN = 0x21;
inline constexpr std::uint8_t GET_INFO = 0x50;
inline constexpr std::uint8_t GET_HEALTH = 0x52;
}  // namespace command

namespace data_type {
inline constexpr std::uint8_t DEVICE_INFO = 0x04;
inline constexpr std::uint8_t HEALTH = 0x06;
inline constexpr std::uint8_t SCAN_SAMPLE = 0x81;
}  // namespace data_type

inline constexpr std::size_t DESCRIPTOR_SIZE = 7;
inline constexpr std::size_t DEVICE_INFO_SIZE = 20;
inline constexpr std::size_t HEALTH_SIZE = 3;
inline constexpr std::size_t SAMPLE_SIZE = 5;
// 360 degrees in the sample's 1/64-degree angle unit: no valid sample reaches it.
inline constexpr std::uint16_t FULL_TURN_Q6 = 360 * 64;

enum class SendMode : std::uint8_t { single = 0, multiple = 1 };

struct Request {
  std::uint8_t command = 0;
  std::vector<std::uint8_t> payload;
  bool operator==(const Request&) const = default;
};

struct Descriptor {
  std::uint32_t length = 0;  // of one data packet, 30 bits
  SendMode mode = SendMode::single;
  std::uint8_t data_type = 0;
  bool operator==(const Descriptor&) const = default;
};

struct Sample {
  int quality = 0;  // 6 bits, 0..63
  bool start = false;
  std::uint16_t angle_q6 = 0;     // 1/64 degree
  std::uint16_t distance_q2 = 0;  // 1/4 mm, 0 = no return
  bool operator==(const Sample&) const = default;
};

// Commands with bit 7 set carry a size byte, the payload and an XOR checksum; the others are two
// bytes. Throws std::invalid_argument for a payload on a command that cannot carry one, or over 255
// bytes.
std::vector<std::uint8_t> encode_request(std::uint8_t command,
                                         std::span<const std::uint8_t> payload = {});

// Splits a byte stream into requests, keeping an incomplete one for the next feed. Bytes before a
// start byte, and payload requests whose checksum is wrong, are dropped.
class RequestParser {
 public:
  std::vector<Request> feed(std::span<const std::uint8_t> bytes);

 private:
  std::vector<std::uint8_t> _pending;
};

std::array<std::uint8_t, DESCRIPTOR_SIZE> encode_descriptor(const Descriptor& descriptor);
// No value when the sync bytes are wrong or the send mode is reserved.
std::optional<Descriptor> decode_descriptor(std::span<const std::uint8_t, DESCRIPTOR_SIZE> bytes);

std::array<std::uint8_t, DEVICE_INFO_SIZE> encode_device_info(
    int model, int firmware_version, int hardware_version,
    const std::array<std::uint8_t, 16>& serial);
DeviceInfo decode_device_info(std::span<const std::uint8_t, DEVICE_INFO_SIZE> bytes);

std::array<std::uint8_t, HEALTH_SIZE> encode_health(const HealthInfo& health);
HealthInfo decode_health(std::span<const std::uint8_t, HEALTH_SIZE> bytes);

std::array<std::uint8_t, SAMPLE_SIZE> encode_sample(const Sample& sample);
// No value for a corrupted sample: start flag equal to its inverse, check bit clear, or an angle of
// 360 degrees or more.
std::optional<Sample> decode_sample(std::span<const std::uint8_t, SAMPLE_SIZE> bytes);

}  // namespace rplidar::protocol
