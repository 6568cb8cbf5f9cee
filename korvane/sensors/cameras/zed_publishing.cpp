// ZEDCamera's two loops: frames (colour streams through the camera framework, depth on the bus)
// and IMU messages.

#include <chrono>
#include <exception>
#include <opencv2/core.hpp>
#include <span>
#include <thread>

#include "korvane/sensors/cameras/zed.hpp"
#include "korvane/utils/errors.hpp"
#include "korvane/utils/log.hpp"
#include "quilnet/node.hpp"
#include "quilnet/serialization.hpp"
#include "quilnet/utils.hpp"

namespace korvane {
namespace {

namespace serialization = quilnet::serialization;

constexpr double DEPTH_SCALE = 1000.0;

// The first three channels of a view, in a buffer of their own.
cv::Mat first_three_channels(const cv::Mat& view) {
  // A clone gives the stored frame a buffer of its own, apart from the SDK container that the next
  // grab reuses.
  if (view.channels() == 3) return view.clone();
  cv::Mat colour(view.rows, view.cols, CV_MAKETYPE(view.depth(), 3));
  const int from_to[] = {0, 0, 1, 1, 2, 2};
  // The pairs copy channels 0, 1 and 2 onto themselves and drop the rest, keeping the element
  // depth; for example, a four-channel view loses its fourth channel.
  cv::mixChannels(&view, 1, &colour, 1, from_to, 3);
  return colour;
}

serialization::ImuMessage imu_message(const sl::SensorsData& data) {
  const auto& imu = data.get_imu_data();
  const auto& xyzw = imu.get_pose().get_orientation().get();
  serialization::ImuMessage message;
  message.acc = imu.get_linear_acceleration();
  message.gyro = imu.get_angular_velocity();
  // Puts the fourth element first: with the xyzw order the variable is named for, the message
  // holds w, x, y, z.
  message.quat = {xyzw[3], xyzw[0], xyzw[1], xyzw[2]};
  message.timestamp = imu.timestamp.get_nanoseconds();
  const auto& magnetometer = data.get_magnetometer_data();
  // Without magnetometer data, mag keeps its default.
  if (magnetometer.is_available) message.mag = magnetometer.get_magnetic_field_calibrated();
  return message;
}

}  // namespace

// A stream type absent from the configuration counts as disabled.
bool ZEDCamera::_stream_enabled(StreamType stream_type) const {
  const auto* stream = _zed_config->streams.find(stream_type);
  return stream != nullptr && stream->enable;
}

void ZEDCamera::_store_view(sl::VIEW view, sl::Mat& container, std::optional<cv::Mat>& latest,
                            std::int64_t& timestamp) {
  // Runs only from _read_data, under its shared lock, so the camera cannot be closed between the
  // retrieval and the copy.
  _zed->retrieve_image(container, view);
  latest = first_three_channels(container.get_data(false));
  timestamp = container.timestamp.get_nanoseconds();
}

std::any ZEDCamera::_read_data() {
  // The shared lock is held across the grab and every retrieval, so _cleanup_hardware's exclusive
  // lock waits for the whole frame set.
  std::shared_lock lock(_zed_lock);
  // Before initialize or after clean-up there is no camera; the empty result counts as a failed
  // grab.
  if (!_zed) return {};
  // Without runtime parameters, a default-constructed set is used for every grab.
  if (_zed->grab(_runtime_params.value_or(sl::RuntimeParameters{})) != sl::ERROR_CODE::SUCCESS) {
    return {};
  }
  if (_stream_enabled(StreamType::LEFT_RGB)) {
    _store_view(sl::VIEW::LEFT, _left_image, _latest_left, _latest_left_timestamp);
  }
  if (_stream_enabled(StreamType::RIGHT_RGB)) {
    _store_view(sl::VIEW::RIGHT, _right_image, _latest_right, _latest_right_timestamp);
  }
  if (_stream_enabled(StreamType::DEPTH)) {
    _zed->retrieve_measure(_depth_map, sl::MEASURE::DEPTH);
    _latest_depth = _depth_map.get_data(true);
    _latest_depth_timestamp = _depth_map.timestamp.get_nanoseconds();
  }
  return true;
}

void ZEDCamera::_publish_loop() {
  const auto& name = _config->name;
  log::debug("ZED publishing loop started for {}", name);
  std::optional<quilnet::RateLimiter> limiter;
  // An fps of 0 or less leaves the loop unpaced.
  if (_zed_config->fps > 0) limiter.emplace(_zed_config->fps);
  while (_running) {
    if (limiter) limiter->sleep();
    if (!_read_data().has_value()) {
      // Without a pace, a camera whose grabs fail at once would otherwise spin.
      if (!limiter) std::this_thread::sleep_for(std::chrono::duration<double>(FAILED_GRAB_PAUSE));
      continue;
    }
    // A frame is published whenever its slot holds one. Slots are never cleared, so a stream
    // appears only after its first retrieval and afterwards carries the newest frame.
    if (_latest_left) _publish_stream(StreamType::LEFT_RGB, *_latest_left);
    if (_latest_right) _publish_stream(StreamType::RIGHT_RGB, *_latest_right);
    if (_latest_depth) _publish_depth_zenoh_only(*_latest_depth);
    // Counted once per successful grab, not per stream.
    _record_publish();
  }
  log::debug("ZED publishing loop ended for {}", name);
}

void ZEDCamera::_publish_depth_zenoh_only(const cv::Mat& depth_data) {
  // Depth needs both the DEPTH stream enabled and a live bus publisher; otherwise the frame is
  // dropped.
  if (!_stream_enabled(StreamType::DEPTH)) return;
  const auto* publisher = _zenoh_publishers.find(StreamType::DEPTH);
  if (publisher == nullptr || !*publisher) return;
  // The timestamp is the depth map's own, not the colour frames'.
  const serialization::DepthPayload payload{depth_data, _get_stream_timestamp(StreamType::DEPTH)};
  const auto bytes = serialization::serialize_depth(payload, DEPTH_SCALE);
  (*publisher)->publish(std::span<const std::uint8_t>(bytes));
}

std::optional<cv::Mat> ZEDCamera::_get_stream_frame(StreamType stream_type) {
  switch (stream_type) {
    case StreamType::LEFT_RGB:
      return _latest_left;
    case StreamType::RIGHT_RGB:
      return _latest_right;
    case StreamType::DEPTH:
      return _latest_depth;
    default:
      return std::nullopt;
  }
}

std::int64_t ZEDCamera::_get_stream_timestamp(StreamType stream_type) {
  switch (stream_type) {
    case StreamType::LEFT_RGB:
      return _latest_left_timestamp;
    case StreamType::RIGHT_RGB:
      return _latest_right_timestamp;
    case StreamType::DEPTH:
      return _latest_depth_timestamp;
    default:
      // Types other than the three stored streams fall back to CameraInfoMixin.
      return CameraInfoMixin::_get_stream_timestamp(stream_type);
  }
}

void ZEDCamera::_run_imu_thread(const std::atomic<bool>& running) {
  try {
    _imu_loop(running);
  } catch (...) {
    print_exception("Exception in thread ZED-IMU-" + _config->name + ":", std::current_exception());
    ++_error_count;
    auto expected = SensorStatus::RUNNING;
    // ERROR replaces only RUNNING, so a sensor already stopping or stopped keeps its status.
    _status.compare_exchange_strong(expected, SensorStatus::ERROR);
  }
}

void ZEDCamera::_imu_loop(const std::atomic<bool>& running) {
  const int rate = _zed_config->imu_rate;
  log::debug("ZED IMU loop started at {} Hz", rate);
  // An unpaced loop is held to a ceiling: no inertial unit delivers faster, and the bus would
  // only carry repeats.
  quilnet::RateLimiter limiter(rate > 0 ? rate : IMU_RATE_CEILING, rate > 0);
  // The time reference is read once per run; a changed imu_reference applies from the next start.
  const auto reference = _get_time_reference_enum(_zed_config->imu_reference);
  while (running) {
    limiter.sleep();
    std::optional<serialization::ImuMessage> message;
    {
      // The lock covers only the SDK read; serialising and publishing happen after it is released,
      // so closing never waits on the bus.
      std::shared_lock lock(_zed_lock);
      // The camera was closed under a loop that outlived its stop: nothing more to read.
      if (!_zed) break;
      // A failed read skips this cycle's message and the loop goes on.
      if (_zed->get_sensors_data(_sensors_data, reference) == sl::ERROR_CODE::SUCCESS) {
        message = imu_message(_sensors_data);
      }
    }
    if (message && _imu_publisher) {
      const auto bytes = serialization::serialize_imu(*message);
      _imu_publisher->publish(std::span<const std::uint8_t>(bytes));
    }
    limiter.done();
  }
  log::debug("ZED IMU loop ended");
}

}  // namespace korvane
