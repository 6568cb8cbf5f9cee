#pragma once
// The frames on the wire (docs/bus.md): every message is three ZeroMQ frames, the key, a fixed
// 24-byte little-endian header, and the body.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quilnet/bytes.hpp"

namespace quilnet {

inline constexpr std::uint8_t wire_version = 1;
inline constexpr std::size_t header_size = 24;

// Header flag bits.
namespace flags {
inline constexpr std::uint8_t reliable = 0x01;  // the publisher asked for reliable delivery
inline constexpr std::uint8_t block = 0x02;     // congestion control "block": nothing dropped
inline constexpr std::uint8_t error = 0x04;     // a query reply that reports a failure
}  // namespace flags

enum class Encoding : std::uint8_t { bytes = 0, msgpack = 1, json = 2 };

// Priorities in the header, highest first.
enum class Priority : std::uint8_t { real_time = 1, data_high = 2, data = 3, data_low = 4 };

struct Header {
  std::uint8_t version = wire_version;
  std::uint8_t flags = 0;
  Encoding encoding = Encoding::bytes;
  Priority priority = Priority::data;
  std::uint32_t source = 0;    // random per publisher: sequences are counted per source
  std::uint64_t sequence = 0;  // 0, 1, 2... per publisher
  std::int64_t timestamp = 0;  // nanoseconds since the Unix epoch, when published

  bool has(std::uint8_t flag) const { return (flags & flag) != 0; }
};

void encode_header(const Header& header, std::span<std::uint8_t, header_size> out);
// Empty when the frame is not exactly 24 bytes or carries another version.
std::optional<Header> decode_header(std::span<const std::uint8_t> frame);

std::int64_t now_ns();

// Keys are "namespace/topic"; an empty namespace gives the bare topic.
std::string make_key(std::string_view ns, std::string_view topic);

// A key expression is an exact key, "prefix/**" (every key below prefix/) or "**" (every key
// but the bus's own, which begin with '@').
bool key_matches(std::string_view key_expr, std::string_view key);

}  // namespace quilnet
