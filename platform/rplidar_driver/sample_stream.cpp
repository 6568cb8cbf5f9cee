#include "rplidar_driver/sample_stream.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace rplidar {
namespace {

using protocol::Sample;

// Before the scanner's own angular step is known, neighbouring samples may lie up to 15 degrees
// apart (scans down to 24 samples a rotation). Once it is known, a sample must lie a whole number
// of steps after the previous one, give or take an eighth of a step (the motor's speed wanders)
// and a sixteenth of a degree. All in 1/64 degree.
constexpr int MAX_STEP_Q6 = 15 * 64;
constexpr double STEP_SLACK_Q6 = 4.0;
// After this many skipped bytes the last accepted sample no longer says where the next one lies.
constexpr std::size_t STALE_AFTER_BYTES = 50;
// Samples that must follow a candidate after skipped bytes, and without a recent accepted sample.
constexpr int RESYNC_CHAIN = 3;
constexpr int COLD_CHAIN = 4;
constexpr int HALF_TURN_Q6 = protocol::FULL_TURN_Q6 / 2;
// A rotation ends only where it has come round to its end: the wrap may skip the samples that a
// damaged line loses (up to 32 steps, never more than an eighth of a turn). A lower angle any
// earlier is not the next rotation's start but a sample that cannot be where it claims.
constexpr int LONGEST_WRAP_STEPS = 32;
constexpr int LONGEST_WRAP_Q6 = protocol::FULL_TURN_Q6 / 8;
// Neighbouring ranges agree when they differ by at most a quarter of the larger one plus 50 mm (in
// 1/4 mm). Walls seen at a grazing angle come close; random bytes rarely do.
constexpr double RANGE_AGREEMENT = 0.25;
constexpr int RANGE_SLACK_Q2 = 200;

// Signed angular step from one sample to the next, folded into (-180, 180] degrees.
int step_q6(const Sample& from, const Sample& to) {
  int step = static_cast<int>(to.angle_q6) - static_cast<int>(from.angle_q6);
  if (step <= -HALF_TURN_Q6) step += protocol::FULL_TURN_Q6;
  if (step > HALF_TURN_Q6) step -= protocol::FULL_TURN_Q6;
  return step;
}

// The most samples a candidate can lie after the last accepted one, when `skipped` bytes lie
// between them.
int hops_after(std::size_t skipped) {
  return 1 + static_cast<int>((skipped + protocol::SAMPLE_SIZE - 1) / protocol::SAMPLE_SIZE);
}

bool wraps(const Sample& from, const Sample& to) {
  return static_cast<int>(to.angle_q6) - static_cast<int>(from.angle_q6) <= -HALF_TURN_Q6;
}

bool ranges_agree(const Sample& a, const Sample& b) {
  const int larger = std::max(a.distance_q2, b.distance_q2);
  return std::abs(static_cast<int>(a.distance_q2) - static_cast<int>(b.distance_q2)) <=
         RANGE_AGREEMENT * larger + RANGE_SLACK_Q2;
}

ScanArrays to_rotation(std::vector<Sample> samples) {
  std::stable_sort(samples.begin(), samples.end(),
                   [](const Sample& a, const Sample& b) { return a.angle_q6 < b.angle_q6; });
  ScanArrays rotation;
  rotation.angles.reserve(samples.size());
  rotation.ranges.reserve(samples.size());
  rotation.qualities.reserve(samples.size());
  for (const auto& sample : samples) {
    rotation.angles.push_back(sample.angle_q6 / 64.0 * std::numbers::pi / 180.0);
    rotation.ranges.push_back(sample.distance_q2 / 4.0 / 1000.0);
    rotation.qualities.push_back(sample.quality << 2);
  }
  return rotation;
}

}  // namespace

void SampleStream::feed(std::span<const std::uint8_t> bytes, std::vector<ScanArrays>& rotations) {
  _buffer.insert(_buffer.end(), bytes.begin(), bytes.end());
  std::size_t pos = 0;
  while (true) {
    const Verdict verdict = judge(pos, _bytes_skipped);
    if (verdict == Verdict::need_more) break;
    if (verdict == Verdict::accept) {
      if (accept(*sample_at(pos), rotations)) {
        pos += protocol::SAMPLE_SIZE;
        continue;
      }
      // A sample out of place: refused whole, as a corrupted one is.
      ++_rejected;
      pos += protocol::SAMPLE_SIZE;
      _bytes_skipped += protocol::SAMPLE_SIZE;
      forget_if_stale();
      continue;
    }
    const Verdict after =
        judge(pos + protocol::SAMPLE_SIZE, _bytes_skipped + protocol::SAMPLE_SIZE);
    if (after == Verdict::need_more) break;
    ++_rejected;
    const std::size_t skip = after == Verdict::accept ? protocol::SAMPLE_SIZE : 1;
    pos += skip;
    _bytes_skipped += skip;
    forget_if_stale();
  }
  _buffer.erase(_buffer.begin(), _buffer.begin() + static_cast<std::ptrdiff_t>(pos));
}

void SampleStream::forget_if_stale() {
  if (_bytes_skipped > STALE_AFTER_BYTES) {
    // Lost track: forget where the next sample should lie, and the step, in case it misled us.
    _previous.reset();
    _step_q6.reset();
  }
}

void SampleStream::reset() {
  _buffer.clear();
  _previous.reset();
  _bytes_skipped = 0;
  _step_q6.reset();
  _in_rotation = false;
  _rotation.clear();
}

std::optional<Sample> SampleStream::sample_at(std::size_t pos) const {
  return protocol::decode_sample(std::span(_buffer).subspan(pos).first<protocol::SAMPLE_SIZE>());
}

bool SampleStream::follows(const Sample& from, const Sample& to, int min_hops, int max_hops,
                           std::optional<double> step) const {
  const int angle = step_q6(from, to);
  if (!step) return angle >= 0 && angle <= max_hops * MAX_STEP_Q6;
  const double steps = std::round(angle / *step);
  return steps >= min_hops && steps <= max_hops &&
         std::abs(angle - steps * *step) <= *step / 8 + STEP_SLACK_Q6;
}

SampleStream::Verdict SampleStream::judge(std::size_t pos, std::size_t skipped) const {
  const auto available = [&](int samples) {
    return _buffer.size() >= pos + static_cast<std::size_t>(samples) * protocol::SAMPLE_SIZE;
  };
  const auto window = [&](int index) {
    return sample_at(pos + static_cast<std::size_t>(index) * protocol::SAMPLE_SIZE);
  };
  if (!available(1)) return Verdict::need_more;
  const auto candidate = window(0);
  if (!candidate) return Verdict::reject;
  const bool recent = _previous && skipped <= STALE_AFTER_BYTES;
  // Here and for the next sample, one more step is allowed: a sample lost on the line (an overrun)
  // leaves a gap, not a wrong point.
  if (recent && !follows(*_previous, *candidate, 1, hops_after(skipped) + 1, _step_q6)) {
    return Verdict::reject;
  }

  if (recent && skipped == 0) {
    if (!available(2)) return Verdict::need_more;
    const auto next = window(1);
    if (next) return follows(*candidate, *next, 1, 2, _step_q6) ? Verdict::accept : Verdict::reject;
    // The next sample is corrupted: the one after must lie two steps on.
    if (!available(3)) return Verdict::need_more;
    const auto after = window(2);
    return after && follows(*candidate, *after, 2, 2, _step_q6) ? Verdict::accept : Verdict::reject;
  }

  const int chain = recent ? RESYNC_CHAIN : COLD_CHAIN;
  if (!available(chain + 1)) return Verdict::need_more;
  std::vector<Sample> samples{*candidate};
  for (int index = 1; index <= chain; ++index) {
    const auto next = window(index);
    if (!next) return Verdict::reject;
    samples.push_back(*next);
  }
  // Without a known step, the chain's last link gives one; the candidate must keep to it too.
  std::optional<double> step = _step_q6;
  if (!step) {
    const int last_step = step_q6(samples[chain - 1], samples[chain]);
    if (last_step <= 0 || last_step > MAX_STEP_Q6) return Verdict::reject;
    step = last_step;
  }
  for (int index = 1; index <= chain; ++index) {
    if (!follows(samples[index - 1], samples[index], 1, 1, step)) return Verdict::reject;
  }
  // A garbage run can end in bytes that read as a sample at just the right angle; its range then
  // stands apart from both neighbours. Every sample of the window but the last (judged again later)
  // must agree with a neighbour; the last accepted sample counts as the candidate's.
  for (int index = 0; index < chain; ++index) {
    const bool with_before = index > 0 ? ranges_agree(samples[index - 1], samples[index])
                                       : recent && ranges_agree(*_previous, samples[0]);
    if (!with_before && !ranges_agree(samples[index], samples[index + 1])) {
      return Verdict::reject;
    }
  }
  return Verdict::accept;
}

bool SampleStream::ends_rotation(const Sample& last, const Sample& sample) const {
  const int gap =
      static_cast<int>(sample.angle_q6) + protocol::FULL_TURN_Q6 - static_cast<int>(last.angle_q6);
  const double step = rotation_step();
  if (gap <= std::min<double>(LONGEST_WRAP_STEPS * step, LONGEST_WRAP_Q6) + STEP_SLACK_Q6)
    return true;
  // The rotation's own first sample, after a loss that took the end of the previous one.
  return sample.start && sample.angle_q6 < step + STEP_SLACK_Q6;
}

double SampleStream::rotation_step() const {
  if (_step_q6) return *_step_q6;
  // Lost track of the step: the rotation in progress still tells it.
  if (_rotation.size() >= 2) {
    const double span = _rotation.back().angle_q6 - _rotation.front().angle_q6;
    if (span > 0) return span / static_cast<double>(_rotation.size() - 1);
  }
  return MAX_STEP_Q6;
}

bool SampleStream::accept(const Sample& sample, std::vector<ScanArrays>& rotations) {
  bool boundary;
  if (!_rotation.empty()) {
    // Within a rotation the angle only grows. A lower one starts the next rotation where one can
    // end, and is out of place anywhere else. The rotation's own last sample outlives a stale
    // _previous, so a wrap hidden in a burst of garbage still ends the rotation.
    const Sample& tail = _rotation.back();
    if (sample.angle_q6 > tail.angle_q6) {
      boundary = false;
    } else if (ends_rotation(tail, sample)) {
      boundary = true;
    } else {
      return false;
    }
  } else {
    boundary =
        _previous ? wraps(*_previous, sample) && ends_rotation(*_previous, sample) : sample.start;
  }
  if (boundary) {
    if (_in_rotation && !_rotation.empty()) rotations.push_back(to_rotation(std::move(_rotation)));
    _rotation.clear();
    _in_rotation = true;
  }
  if (_in_rotation) _rotation.push_back(sample);
  if (_previous && _bytes_skipped == 0) {
    // Follow the motor's speed slowly, so one odd sample cannot mislead the next judgement.
    // A gap left by a lost sample counts as that many steps.
    const double angle = step_q6(*_previous, sample);
    const double step = _step_q6 ? angle / std::max(1.0, std::round(angle / *_step_q6)) : angle;
    _step_q6 = _step_q6 ? (3 * *_step_q6 + step) / 4 : step;
  }
  _previous = sample;
  _bytes_skipped = 0;
  return true;
}

}  // namespace rplidar
