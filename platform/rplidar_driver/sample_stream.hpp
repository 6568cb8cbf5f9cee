#pragma once
// Turns the byte stream of a standard scan into full rotations.
//
// The stream has no framing besides two flag bits and a check bit per 5-byte sample, which random
// bytes pass about one time in six, and a window shifted into the stream reads the smooth distance
// bytes as a smooth chain of angles. So a candidate must also sit where the scanner's angular step
// (learnt from the stream) puts it: a whole number of steps, give or take an eighth, after the last
// accepted sample (one or two steps in an aligned stream: a sample lost on the line leaves a gap),
// and it must be confirmed by the samples after it:
//  - in an aligned stream (the last sample accepted just before it), the next sample lies one or
//    two steps on (or, when the next one is corrupted, the one after lies two steps on);
//  - after skipped bytes, the next three samples follow one step apart;
//  - without a recent accepted sample (at the start, or after a long run of garbage), the next four
//    do, their last step standing in for the unknown one;
//  - in both cases after skipped bytes, the ranges must fit too: each sample of the window but the
//    last agrees in range with one of its neighbours, since the tail of a garbage run can read as a
//    sample at just the right angle but rarely at the right distance.
// A rejected candidate costs one byte (resynchronisation) or, when the stream resumes aligned right
// after it, the whole five bytes; either counts as one rejection.
//
// A rotation ends where the angle wraps back past 0 degrees: the start flag alone is not trusted
// (garbage can carry it), and a lost start sample must not merge two rotations. A wrap is taken
// only where a rotation can end: a few steps past the last sample (as many as a damaged line
// loses), or at a start-flagged sample on the rotation's first step (the end of the previous
// rotation lost). Within a rotation the angle only grows: any other sample at or below the
// rotation's last angle is refused, so one bad sample never cuts a rotation in two and no rotation
// holds an angle twice. Samples before the first start are a partial rotation and are dropped.
//
// Not thread-safe: owned by one reader.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rplidar_driver/protocol.hpp"
#include "rplidar_driver/scan_processing.hpp"

namespace rplidar {

class SampleStream {
 public:
  // Consumes bytes; appends each rotation it completes to `rotations` (angles ascending, radians;
  // ranges in metres; qualities 0..255).
  void feed(std::span<const std::uint8_t> bytes, std::vector<ScanArrays>& rotations);
  // Forgets buffered bytes and the rotation in progress (a new scan session).
  void reset();
  std::uint64_t rejected() const { return _rejected; }

 private:
  enum class Verdict { accept, reject, need_more };

  Verdict judge(std::size_t pos, std::size_t skipped) const;
  bool follows(const protocol::Sample& from, const protocol::Sample& to, int min_hops, int max_hops,
               std::optional<double> step) const;
  std::optional<protocol::Sample> sample_at(std::size_t pos) const;
  bool ends_rotation(const protocol::Sample& last, const protocol::Sample& sample) const;
  // The angular step between samples, in 1/64 degree, as best known.
  double rotation_step() const;
  // Adds the sample to the rotation in progress, ending it first at a wrap; false for a sample
  // that no rotation can hold where it lies (nothing changes then).
  bool accept(const protocol::Sample& sample, std::vector<ScanArrays>& rotations);
  void forget_if_stale();

  std::vector<std::uint8_t> _buffer;
  std::optional<protocol::Sample> _previous;
  std::size_t _bytes_skipped = 0;
  std::optional<double> _step_q6;  // the scanner's angular step between samples, once seen
  bool _in_rotation = false;
  std::vector<protocol::Sample> _rotation;
  std::uint64_t _rejected = 0;
};

}  // namespace rplidar
