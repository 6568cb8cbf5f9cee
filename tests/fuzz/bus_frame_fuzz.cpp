// A message as a subscriber receives it from the bus: a key frame, the fixed header frame and a
// body, run through the header decoder, the key matcher and every body decoder. The input is the
// 24 header bytes, then the key up to a NUL byte, then the body.
//
// Beyond not crashing: every error is quilnet's own, a key matches itself, and a body that decodes
// encodes again to bytes that decode to the same message.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "fuzz_check.hpp"
#include "quilnet/error.hpp"
#include "quilnet/serialization.hpp"
#include "quilnet/wire.hpp"

namespace {

namespace ser = quilnet::serialization;
using korvane::fuzz::expect;
using ByteView = std::span<const std::uint8_t>;

bool same_bytes(const quilnet::Bytes& a, const quilnet::Bytes& b) { return a == b; }

// Decodes `body` as one kind of message; when it decodes, writing it out and decoding that must
// give the same bytes once more.
template <class Decode, class Encode>
void check_round_trip(ByteView body, Decode decode, Encode encode, std::string_view kind) {
  quilnet::Bytes written;
  try {
    written = encode(decode(body));
  } catch (const quilnet::Error&) {
    return;
  }
  expect(same_bytes(encode(decode(written)), written),
         std::string(kind) + ": a decoded message encodes to bytes that decode to it again");
}

void check_header(ByteView frame) {
  const auto header = quilnet::decode_header(frame);
  if (!header) return;
  std::array<std::uint8_t, quilnet::header_size> again{};
  quilnet::encode_header(*header, again);
  expect(std::equal(again.begin(), again.end(), frame.begin(), frame.end()),
         "a decoded header encodes to the same bytes");
}

void check_bodies(ByteView body) {
  check_round_trip(body, ser::deserialize_lidar_2d, ser::serialize_lidar_2d, "lidar scan");
  check_round_trip(body, ser::deserialize_imu, ser::serialize_imu, "IMU");
  check_round_trip(body, ser::deserialize_array, ser::serialize_array, "array");
  check_round_trip(
      body, ser::deserialize_depth,
      [](const ser::DepthMessage& m) {
        const ser::DepthPayload payload{m.data, m.timestamp};
        if (m.min_depth && m.max_depth)
          return ser::serialize_depth(payload, *m.min_depth, *m.max_depth);
        return ser::serialize_depth(payload, m.depth_scale.value_or(1000.0));
      },
      "depth");
  try {
    ser::deserialize_image(body);
  } catch (const quilnet::Error&) {
  }
  try {
    ser::deserialize_json(body);
  } catch (const quilnet::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  const auto header = input.first(std::min(size, quilnet::header_size));
  check_header(header);
  const auto rest = input.subspan(header.size());
  const auto nul = std::find(rest.begin(), rest.end(), std::uint8_t{0});
  const std::string_view key(reinterpret_cast<const char*>(rest.data()),
                             static_cast<std::size_t>(nul - rest.begin()));
  expect(quilnet::key_matches(key, key), "a key matches itself");
  check_bodies(nul == rest.end() ? ByteView{} : rest.subspan(key.size() + 1));
  return 0;
}
