// Rotation assembly and sample rejection on byte streams made by the simulator's scanner.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "rplidar_driver/sample_stream.hpp"
#include "room.hpp"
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
Bytes scan_stream(rplidar_sim::Faults faults, std::chrono::milliseconds duration,
                  int samples = 360, unsigned seed = 1) {
  rplidar_sim::Scanner scanner(samples, 10.0, seed);
  scanner.faults = faults;
  const auto start = rplidar_sim::Clock::time_point{};
  const auto descriptor = scanner.receive(protocol::encode_request(protocol::command::kScan), start);
  EXPECT_EQ(descriptor.size(), protocol::kDescriptorSize);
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
  stream.erase(stream.begin(), stream.begin() + 100 * protocol::kSampleSize + 3);
  SampleStream samples;
  const auto rotations = assemble(stream, samples);
  ASSERT_EQ(rotations.size(), 1u);
  EXPECT_EQ(rotations[0].angles.size(), 360u);
}

TEST(SampleStream, ALostStartSampleStillEndsTheRotation) {
  auto stream = scan_stream({}, 400ms);
  // The first sample of the second rotation goes missing.
  const auto start = stream.begin() + 360 * protocol::kSampleSize;
  stream.erase(start, start + protocol::kSampleSize);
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
  stream[10 * protocol::kSampleSize] |= 0x03;
  stream[20 * protocol::kSampleSize + 1] &= 0xFE;
  stream[30 * protocol::kSampleSize + 2] = 0xB4;
  SampleStream samples;
  const auto rotations = assemble(stream, samples);
  ASSERT_EQ(rotations.size(), 2u);
  EXPECT_EQ(rotations[0].angles.size(), 357u);
  EXPECT_EQ(wrong_points(rotations[0]), 0);
  EXPECT_EQ(samples.rejected(), 3u);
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
