#include "scanner.hpp"

#include <cmath>

#include "room.hpp"

namespace rplidar_sim {
namespace protocol = rplidar::protocol;
namespace {

using namespace std::chrono_literals;

// The motor needs a moment before samples flow after SCAN.
constexpr auto SPIN_UP = 50ms;
// A host that stalled gets at most this many rotations of backlog, like a UART that overran.
constexpr std::uint64_t MAX_BACKLOG_ROTATIONS = 2;
constexpr std::uint8_t MODEL = 0x18;
constexpr int FIRMWARE = (1 << 8) | 29;
constexpr int HARDWARE = 7;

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
    : _samples_per_rotation(samples_per_rotation),
      _sample_period(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(1.0 / (rotations_per_second * samples_per_rotation)))),
      _random(seed) {}

std::vector<std::uint8_t> Scanner::receive(std::span<const std::uint8_t> bytes,
                                           Clock::time_point now) {
  std::vector<std::uint8_t> out;
  for (const auto& request : _parser.feed(bytes)) {
    if (faults.silent) continue;
    // Any request ends a scan; SCAN restarts it.
    _scanning = false;
    switch (request.command) {
      case protocol::command::GET_INFO: {
        std::array<std::uint8_t, 16> serial{};
        for (std::size_t i = 0; i < serial.size(); ++i)
          serial[i] = static_cast<std::uint8_t>(0xA0 + i);
        append_reply(out, protocol::data_type::DEVICE_INFO,
                     protocol::encode_device_info(MODEL, FIRMWARE, HARDWARE, serial));
        break;
      }
      case protocol::command::GET_HEALTH:
        append_reply(out, protocol::data_type::HEALTH, protocol::encode_health(faults.health));
        break;
      case protocol::command::SCAN:
      case protocol::command::FORCE_SCAN:
        if (faults.health.status == 2) break;  // protection stop: scanning refused
        append(out,
               protocol::encode_descriptor({protocol::SAMPLE_SIZE, protocol::SendMode::multiple,
                                            protocol::data_type::SCAN_SAMPLE}));
        _scanning = true;
        _scan_start = now + SPIN_UP;
        _next_sample = 0;
        break;
      default:  // STOP, RESET and anything unknown: idle, no reply
        break;
    }
  }
  return out;
}

std::vector<std::uint8_t> Scanner::emit(Clock::time_point now) {
  std::vector<std::uint8_t> out;
  if (!_scanning || now < _scan_start) return out;
  const auto due = static_cast<std::uint64_t>((now - _scan_start) / _sample_period) + 1;
  const std::uint64_t backlog = MAX_BACKLOG_ROTATIONS * _samples_per_rotation;
  if (due > _next_sample + backlog) {
    // Skip whole rotations so the host resumes at a rotation start, as after an overrun.
    _next_sample += (due - _next_sample - backlog) / _samples_per_rotation * _samples_per_rotation;
  }
  for (; _next_sample < due; ++_next_sample) {
    if (faults.silent || faults.stalled) continue;
    append_sample(_next_sample, out);
  }
  return out;
}

void Scanner::append_sample(std::uint64_t index, std::vector<std::uint8_t>& out) {
  if (faults.garbage && _chance(_random) < faults.garbage_rate) {
    const auto length = 1 + _random() % 12;
    for (std::uint32_t i = 0; i < length; ++i) out.push_back(static_cast<std::uint8_t>(_random()));
  }
  const auto position = static_cast<int>(index % _samples_per_rotation);
  const double degrees = 360.0 * position / _samples_per_rotation;
  protocol::Sample sample;
  sample.start = position == 0;
  sample.angle_q6 = static_cast<std::uint16_t>(std::lround(degrees * 64.0));
  // The distance belongs to the angle as sent, so a host can check every point exactly.
  const double distance = room_distance_mm(sample.angle_q6 / 64.0);
  sample.distance_q2 = static_cast<std::uint16_t>(std::lround(distance * 4.0));
  sample.quality = room_quality(distance);
  auto bytes = protocol::encode_sample(sample);
  if (faults.corrupt && _chance(_random) < faults.corrupt_rate) {
    switch (_corruption_kind++ % 3) {
      case 0:
        bytes[0] |= 0x03;  // start flag equal to its inverse
        break;
      case 1:
        bytes[1] &= 0xFE;  // check bit clear
        break;
      default: {
        sample.angle_q6 =
            static_cast<std::uint16_t>(protocol::FULL_TURN_Q6 + sample.angle_q6 % 2000);
        bytes = protocol::encode_sample(sample);  // 360 degrees or more
        break;
      }
    }
  }
  append(out, bytes);
}

void Scanner::power_cycle() {
  _parser = protocol::RequestParser();
  _scanning = false;
}

}  // namespace rplidar_sim
