#include "scanner.hpp"

#include <cmath>

#include "room.hpp"

namespace rplidar_sim {
namespace protocol = rplidar::protocol;
namespace {

using namespace std::chrono_literals;

// The motor needs a moment before samples flow after SCAN.
constexpr auto kSpinUp = 50ms;
// A host that stalled gets at most this many rotations of backlog, like a UART that overran.
constexpr std::uint64_t kMaxBacklogRotations = 2;
constexpr std::uint8_t kModel = 0x18;
constexpr int kFirmware = (1 << 8) | 29;
constexpr int kHardware = 7;

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void append_reply(std::vector<std::uint8_t>& out, std::uint8_t type,
                  std::span<const std::uint8_t> payload) {
  append(out, protocol::encode_descriptor(
                  {static_cast<std::uint32_t>(payload.size()), protocol::SendMode::single, type}));
  append(out, payload);
}

}  // namespace

Scanner::Scanner(int samples_per_rotation, double rotations_per_second, unsigned seed)
    : samples_per_rotation_(samples_per_rotation),
      sample_period_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
          1.0 / (rotations_per_second * samples_per_rotation)))),
      random_(seed) {}

std::vector<std::uint8_t> Scanner::receive(std::span<const std::uint8_t> bytes,
                                           Clock::time_point now) {
  std::vector<std::uint8_t> out;
  for (const auto& request : parser_.feed(bytes)) {
    if (faults.silent) continue;
    // Any request ends a scan; SCAN restarts it.
    scanning_ = false;
    switch (request.command) {
      case protocol::command::kGetInfo: {
        std::array<std::uint8_t, 16> serial{};
        for (std::size_t i = 0; i < serial.size(); ++i) serial[i] = static_cast<std::uint8_t>(0xA0 + i);
        append_reply(out, protocol::data_type::kDeviceInfo,
                     protocol::encode_device_info(kModel, kFirmware, kHardware, serial));
        break;
      }
      case protocol::command::kGetHealth:
        append_reply(out, protocol::data_type::kHealth, protocol::encode_health(faults.health));
        break;
      case protocol::command::kScan:
      case protocol::command::kForceScan:
        if (faults.health.status == 2) break;  // protection stop: scanning refused
        append(out, protocol::encode_descriptor({protocol::kSampleSize, protocol::SendMode::multiple,
                                                 protocol::data_type::kScanSample}));
        scanning_ = true;
        scan_start_ = now + kSpinUp;
        next_sample_ = 0;
        break;
      default:  // STOP, RESET and anything unknown: idle, no reply
        break;
    }
  }
  return out;
}

std::vector<std::uint8_t> Scanner::emit(Clock::time_point now) {
  std::vector<std::uint8_t> out;
  if (!scanning_ || now < scan_start_) return out;
  const auto due = static_cast<std::uint64_t>((now - scan_start_) / sample_period_) + 1;
  const std::uint64_t backlog = kMaxBacklogRotations * samples_per_rotation_;
  if (due > next_sample_ + backlog) {
    // Skip whole rotations so the host resumes at a rotation start, as after an overrun.
    next_sample_ += (due - next_sample_ - backlog) / samples_per_rotation_ * samples_per_rotation_;
  }
  for (; next_sample_ < due; ++next_sample_) {
    if (faults.silent || faults.stalled) continue;
    append_sample(next_sample_, out);
  }
  return out;
}

void Scanner::append_sample(std::uint64_t index, std::vector<std::uint8_t>& out) {
  if (faults.garbage && chance_(random_) < faults.garbage_rate) {
    const auto length = 1 + random_() % 12;
    for (std::uint32_t i = 0; i < length; ++i) out.push_back(static_cast<std::uint8_t>(random_()));
  }
  const auto position = static_cast<int>(index % samples_per_rotation_);
  const double degrees = 360.0 * position / samples_per_rotation_;
  protocol::Sample sample;
  sample.start = position == 0;
  sample.angle_q6 = static_cast<std::uint16_t>(std::lround(degrees * 64.0));
  // The distance belongs to the angle as sent, so a host can check every point exactly.
  const double distance = room_distance_mm(sample.angle_q6 / 64.0);
  sample.distance_q2 = static_cast<std::uint16_t>(std::lround(distance * 4.0));
  sample.quality = room_quality(distance);
  auto bytes = protocol::encode_sample(sample);
  if (faults.corrupt && chance_(random_) < faults.corrupt_rate) {
    switch (corruption_kind_++ % 3) {
      case 0:
        bytes[0] |= 0x03;  // start flag equal to its inverse
        break;
      case 1:
        bytes[1] &= 0xFE;  // check bit clear
        break;
      default: {
        sample.angle_q6 = static_cast<std::uint16_t>(protocol::kFullTurnQ6 + sample.angle_q6 % 2000);
        bytes = protocol::encode_sample(sample);  // 360 degrees or more
        break;
      }
    }
  }
  append(out, bytes);
}

void Scanner::power_cycle() {
  parser_ = protocol::RequestParser();
  scanning_ = false;
}

}  // namespace rplidar_sim
