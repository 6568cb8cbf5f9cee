// The scanner's byte stream during a scan, as the driver's reader thread feeds it to the sample
// stream in whatever pieces the line delivers. The first input byte sets the size of the pieces;
// the rest is the stream.
//
// Beyond not crashing: the rotations do not depend on how the stream was cut into pieces, and
// every rotation holds sound points (angles ascending in [0, 2 pi), ranges finite and not
// negative, qualities 0..255).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

#include "fuzz_check.hpp"
#include "rplidar_driver/sample_stream.hpp"

namespace {

using korvane::fuzz::expect;
using rplidar::ScanArrays;

std::vector<ScanArrays> rotations_of(std::span<const std::uint8_t> stream, std::size_t piece,
                                     std::uint64_t& rejected) {
  rplidar::SampleStream samples;
  std::vector<ScanArrays> rotations;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    samples.feed(stream.subspan(at, std::min(piece, stream.size() - at)), rotations);
  }
  rejected = samples.rejected();
  return rotations;
}

void check_rotation(const ScanArrays& rotation) {
  const auto n = rotation.angles.size();
  expect(rotation.ranges.size() == n && rotation.qualities.size() == n,
         "a rotation's arrays have one entry per point");
  expect(std::is_sorted(rotation.angles.begin(), rotation.angles.end()),
         "a rotation's angles ascend");
  for (std::size_t i = 0; i < n; ++i) {
    expect(rotation.angles[i] >= 0.0 && rotation.angles[i] < 2 * std::numbers::pi,
           "an angle lies in [0, 2 pi)");
    expect(std::isfinite(rotation.ranges[i]) && rotation.ranges[i] >= 0.0,
           "a range is finite and not negative");
    expect(rotation.qualities[i] >= 0 && rotation.qualities[i] <= 255, "a quality lies in 0..255");
  }
}

bool same(const std::vector<ScanArrays>& a, const std::vector<ScanArrays>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.angles == y.angles && x.ranges == y.ranges && x.qualities == y.qualities;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  std::uint64_t rejected_whole = 0;
  std::uint64_t rejected_pieces = 0;
  const auto whole = rotations_of(stream, stream.size() + 1, rejected_whole);
  const auto pieces = rotations_of(stream, piece, rejected_pieces);
  expect(same(whole, pieces) && rejected_whole == rejected_pieces,
         "the rotations do not depend on how the stream is cut");
  for (const auto& rotation : whole) check_rotation(rotation);
  return 0;
}
