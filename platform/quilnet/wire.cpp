/*
 * Packs and unpacks the fixed 24-byte message header, builds bus keys and tests keys against key
 * expressions. Multi-byte header fields go through put and get, which write and read little-endian
 * at a given byte offset. encode_header and decode_header therefore share one layout: four single
 * bytes, then source at 4, sequence at 8 and timestamp at 16.
 */
#include "quilnet/wire.hpp"

#include <chrono>

namespace quilnet {

namespace {

// Writes the low sizeof(T) bytes of value, least significant first: a uint32_t of 0x01020304 at
// offset 4 fills bytes 4 to 7 with 04 03 02 01.
template <class T>
void put(std::span<std::uint8_t> out, std::size_t at, T value) {
  auto bits = static_cast<std::uint64_t>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out[at + i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

// Reassembles what put wrote; the final cast to a signed T turns the two's-complement bits of a
// negative timestamp back into a negative value.
template <class T>
T get(std::span<const std::uint8_t> in, std::size_t at) {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    bits |= static_cast<std::uint64_t>(in[at + i]) << (8 * i);
  return static_cast<T>(bits);
}

}  // namespace

void encode_header(const Header& header, std::span<std::uint8_t, header_size> out) {
  out[0] = header.version;
  out[1] = header.flags;
  out[2] = static_cast<std::uint8_t>(header.encoding);
  out[3] = static_cast<std::uint8_t>(header.priority);
  put<std::uint32_t>(out, 4, header.source);
  put<std::uint64_t>(out, 8, header.sequence);
  put<std::int64_t>(out, 16, header.timestamp);
}

std::optional<Header> decode_header(std::span<const std::uint8_t> frame) {
  // The size check comes before any read, so the reads below, at offsets up to 23, stay inside the
  // frame.
  if (frame.size() != header_size || frame[0] != wire_version) return std::nullopt;
  Header header;
  header.version = frame[0];
  header.flags = frame[1];
  header.encoding = static_cast<Encoding>(frame[2]);
  header.priority = static_cast<Priority>(frame[3]);
  header.source = get<std::uint32_t>(frame, 4);
  header.sequence = get<std::uint64_t>(frame, 8);
  header.timestamp = get<std::int64_t>(frame, 16);
  return header;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string make_key(std::string_view ns, std::string_view topic) {
  if (ns.empty()) return std::string(topic);
  std::string key(ns);
  key += '/';
  key += topic;
  return key;
}

bool key_matches(std::string_view key_expr, std::string_view key) {
  constexpr std::string_view any_below = "/**";
  if (key_expr == "**") return !key.starts_with('@');
  if (key_expr.ends_with(any_below)) {
    const auto prefix =
        key_expr.substr(0, key_expr.size() - any_below.size() + 1);  // keeps the '/'
    return key.size() > prefix.size() && key.starts_with(prefix);
  }
  return key == key_expr;
}

}  // namespace quilnet
