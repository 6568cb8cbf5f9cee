// Rotation assembly and sample rejection on byte streams made by the simulator's scanner.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>

#include "room.hpp"
#include "rplidar_driver/sample_stream.hpp"
#include "scanner.hpp"

namespace rplidar {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

rplidar_sim::Faults noisy() {
  rplidar_sim::Faults faults;
  faults.garbage = faults.corrupt = true;
  return faults;
}

// The bytes a scanner sends after SCAN (descriptor left out) during `duration`.
Bytes scan_stream(rplidar_sim::Faults faults, std::chrono::milliseconds duration, int samples = 360,
                  unsigned seed = 1) {
  rplidar_sim::Scanner scanner(samples, 10.0, seed);
  scanner.faults = faults;
  const auto start = rplidar_sim::Clock::time_point{};
  const auto descriptor = scanner.receive(protocol::encode_request(protocol::command::SCAN), start);
  EXPECT_EQ(descriptor.size(), protocol::DESCRIPTOR_SIZE);
  Bytes stream;
  for (auto now = start; now <= start + duration; now += 10ms) {
    const auto bytes = scanner.emit(now);
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  return stream;
}

std::vector<ScanArrays> assemble(const Bytes& stream, SampleStream& samples,
                                 std::size_t chunk = 4096) {
  std::vector<ScanArrays> rotations;
  for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
    samples.feed(std::span(stream).subspan(pos, std::min(chunk, stream.size() - pos)), rotations);
  }
  return rotations;
}

// Counts the points that are not exactly where the room puts them.
int wrong_points(const ScanArrays& rotation) {
  int wrong = 0;
  for (std::size_t i = 0; i < rotation.angles.size(); ++i) {
    const double degrees = std::round(rotation.angles[i] * 180.0 / std::numbers::pi * 64.0) / 64.0;
    const double expected = std::round(rplidar_sim::room_distance_mm(degrees) * 4.0) / 4000.0;
    if (std::abs(rotation.ranges[i] - expected) > 1e-9) ++wrong;
  }
  return wrong;
}

TEST(SampleStream, AssemblesFullRotationsInMetresAndRadians) {
  SampleStream samples;
  // 0.05 s spin-up, then 2.5 rotations: two are complete.
  const auto rotations = assemble(scan_stream({}, 300ms), samples);
  ASSERT_EQ(rotations.size(), 2u);
  for (const auto& rotation : rotations) {
    ASSERT_EQ(rotation.angles.size(), 360u);
    EXPECT_DOUBLE_EQ(rotation.angles[0], 0.0);
    EXPECT_NEAR(rotation.angles[90], std::numbers::pi / 2, 1e-12);
    EXPECT_TRUE(std::is_sorted(rotation.angles.begin(), rotation.angles.end()));
    EXPECT_EQ(wrong_points(rotation), 0);
    EXPECT_NEAR(rotation.ranges[0], 4.5, 1e-9);  // straight ahead to the wall at x = 7 m
    EXPECT_EQ(rotation.qualities[0], rplidar_sim::room_quality(4500.0) << 2);
  }
  EXPECT_EQ(samples.rejected(), 0u);
}

TEST(SampleStream, ChunkingDoesNotChangeTheResult) {
  const auto stream = scan_stream(noisy(), 500ms);
  SampleStream whole, bytewise;
  const auto expected = assemble(stream, whole);
  const auto actual = assemble(stream, bytewise, 1);
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_EQ(actual[i].angles, expected[i].angles);
  EXPECT_EQ(bytewise.rejected(), whole.rejected());
}

TEST(SampleStream, DropsThePartialFirstRotation) {
  auto stream = scan_stream({}, 300ms);
  stream.erase(stream.begin(), stream.begin() + 100 * protocol::SAMPLE_SIZE + 3);
  SampleStream samples;
  const auto rotations = assemble(stream, samples);
  ASSERT_EQ(rotations.size(), 1u);
  EXPECT_EQ(rotations[0].angles.size(), 360u);
}

TEST(SampleStream, ALostStartSampleStillEndsTheRotation) {
  auto stream = scan_stream({}, 400ms);
  // The first sample of the second rotation goes missing.
  const auto start = stream.begin() + 360 * protocol::SAMPLE_SIZE;
  stream.erase(start, start + protocol::SAMPLE_SIZE);
  SampleStream samples;
  const auto rotations = assemble(stream, samples);
  ASSERT_EQ(rotations.size(), 3u);
  EXPECT_EQ(rotations[0].angles.size(), 360u);
  EXPECT_EQ(rotations[1].angles.size(), 359u);
  EXPECT_GT(rotations[1].angles.front(), 0.0);
}

TEST(SampleStream, CorruptedSamplesAreCountedOnceAndLoseOnlyThemselves) {
  auto stream = scan_stream({}, 300ms);
  // Corrupt three samples of the first rotation, one per rule.
  stream[10 * protocol::SAMPLE_SIZE] |= 0x03;
  stream[20 * protocol::SAMPLE_SIZE + 1] &= 0xFE;
  stream[30 * protocol::SAMPLE_SIZE + 2] = 0xB4;
  SampleStream samples;
  const auto rotations = assemble(stream, samples);
  ASSERT_EQ(rotations.size(), 2u);
  EXPECT_EQ(rotations[0].angles.size(), 357u);
  EXPECT_EQ(wrong_points(rotations[0]), 0);
  EXPECT_EQ(samples.rejected(), 3u);
}

Bytes encoded(int degrees, bool start = false) {
  protocol::Sample sample;
  sample.start = start;
  sample.quality = 40;
  sample.angle_q6 = static_cast<std::uint16_t>(degrees * 64);
  sample.distance_q2 =
      static_cast<std::uint16_t>(std::lround(rplidar_sim::room_distance_mm(degrees) * 4.0));
  const auto bytes = protocol::encode_sample(sample);
  return {bytes.begin(), bytes.end()};
}

// Zero bytes never read as a sample (the start flag equals its inverse).
Bytes with_inserted(Bytes stream, std::size_t at_sample, std::size_t garbage,
                    const Bytes& samples) {
  Bytes inserted(garbage, 0);
  inserted.insert(inserted.end(), samples.begin(), samples.end());
  stream.insert(stream.begin() + static_cast<std::ptrdiff_t>(at_sample * protocol::SAMPLE_SIZE),
                inserted.begin(), inserted.end());
  return stream;
}

// Late in a rotation, after garbage long enough to lose track, five well-formed samples claim to
// lie just past 0 degrees: no rotation ends at 300 degrees, so they must not cut the rotation in
// two.
TEST(SampleStream, ALowAngleMidRotationDoesNotEndIt) {
  for (const bool start : {false, true}) {
    SCOPED_TRACE(start);
    Bytes bogus;
    for (int degrees = 3; degrees <= 7; ++degrees) {
      const auto sample = encoded(degrees, start && degrees == 3);
      bogus.insert(bogus.end(), sample.begin(), sample.end());
    }
    SampleStream samples;
    const auto rotations = assemble(with_inserted(scan_stream({}, 400ms), 300, 60, bogus), samples);
    ASSERT_EQ(rotations.size(), 3u);
    for (const auto& rotation : rotations) {
      EXPECT_GT(rotation.angles.back() - rotation.angles.front(), 1.9 * std::numbers::pi);
    }
  }
}

// After a garbage run, bytes at exactly the angle of a lost sample but at a stray distance.
TEST(SampleStream, AStrayRangeAfterGarbageIsRefused) {
  auto stream = scan_stream({}, 300ms);
  const auto lost = stream.begin() + 40 * protocol::SAMPLE_SIZE;
  stream.erase(lost, lost + protocol::SAMPLE_SIZE);
  auto stray = encoded(40);
  stray[4] ^= 0x80;  // about 8 m further or nearer
  SampleStream samples;
  const auto rotations = assemble(with_inserted(stream, 40, 7, stray), samples);
  ASSERT_EQ(rotations.size(), 2u);
  EXPECT_GE(rotations[0].angles.size(), 357u);  // the stray sample, and what resynchronising costs
  EXPECT_EQ(wrong_points(rotations[0]), 0);
}

// Garbage runs or corrupted samples at 2 to 10 % cost points, never a wrong point or a cut
// rotation.
TEST(SampleStream, DamagedLinesYieldNoWrongPointAndNoCutRotation) {
  for (const bool garbage : {true, false}) {
    for (const double rate : {0.02, 0.05, 0.10}) {
      SCOPED_TRACE(std::string(garbage ? "garbage " : "corrupt ") + std::to_string(rate));
      rplidar_sim::Faults faults;
      faults.garbage = garbage;
      faults.corrupt = !garbage;
      faults.garbage_rate = faults.corrupt_rate = rate;
      const auto stream = scan_stream(faults, 60s, 360, 2);
      SampleStream samples;
      const auto rotations = assemble(stream, samples, 97);
      EXPECT_GE(rotations.size(), 590u);
      for (const auto& rotation : rotations) {
        EXPECT_EQ(wrong_points(rotation), 0);
        EXPECT_GT(rotation.angles.back() - rotation.angles.front(), std::numbers::pi);
      }
    }
  }
}

TEST(SampleStream, NoisyStreamsYieldNoWrongPoint) {
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    const auto stream = scan_stream(noisy(), 10s, 360, seed);
    SampleStream samples;
    const auto rotations = assemble(stream, samples, 97);
    EXPECT_GE(rotations.size(), 95u);
    std::size_t points = 0;
    for (const auto& rotation : rotations) {
      EXPECT_EQ(wrong_points(rotation), 0);
      points += rotation.angles.size();
    }
    EXPECT_GT(points, rotations.size() * 300);
    EXPECT_GT(samples.rejected(), 100u);
  }
}

TEST(SampleStream, RandomBytesMakeNoRotation) {
  std::mt19937 random(42);
  Bytes noise(200000);
  for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
  SampleStream samples;
  EXPECT_TRUE(assemble(noise, samples).empty());
  EXPECT_GT(samples.rejected(), noise.size() * 9 / 10);
}

}  // namespace
}  // namespace rplidar
