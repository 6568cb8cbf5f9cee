/*
 * Implements the sensor core: configuration validation with topic derivation, the publisher QoS
 * map, and the BaseSensor lifecycle. initialize() moves the status through INITIALIZING to READY,
 * opening the hardware, then creating the bus node and, optionally, the publisher. start()
 * launches a named thread that holds a shared reference to the sensor and runs _publish_loop until
 * _running is cleared. stop() clears the flag and waits a bounded time, and shutdown() stops,
 * drops the node and releases the hardware. The publishing thread and stats() share the atomic
 * counters, the status and the mutex-guarded error text.
 */
#include "korvane/core/base.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <span>

#include "korvane/utils/errors.hpp"
#include "korvane/utils/log.hpp"
#include "quilnet/node.hpp"
#include "quilnet/utils.hpp"

namespace korvane {
namespace {

constexpr std::array<std::string_view, 4> PRIORITIES = {"real_time", "data_high", "data",
                                                        "data_low"};
constexpr std::array<std::string_view, 2> CONGESTIONS = {"drop", "block"};

// A linear scan with exact, case-sensitive comparison, so "Data" or "DROP" is rejected.
template <std::size_t N>
bool is_one_of(const std::string& value, const std::array<std::string_view, N>& allowed) {
  for (const auto& candidate : allowed) {
    if (value == candidate) return true;
  }
  return false;
}

// Unicode lower case (full mappings, no locale tailoring), then every space an underscore.
std::string topic_from_name(const std::string& name) {
  std::string lowered;
  // The root locale gives plain Unicode lower-casing, so non-ASCII letters are lowered too, not
  // just A to Z.
  icu::UnicodeString::fromUTF8(name).toLower(icu::Locale::getRoot()).toUTF8String(lowered);
  // Only the ASCII space is replaced; tabs and other whitespace stay. Example: "Front Camera"
  // becomes "front_camera".
  for (char& c : lowered) {
    if (c == ' ') c = '_';
  }
  return lowered;
}

std::string robot_name_from_environment() {
  const char* value = std::getenv("ROBOT_NAME");
  // Read once, when the sensor is constructed; an unset variable gives "robot".
  return value != nullptr ? value : "robot";
}

double wall_clock_seconds() {
  using namespace std::chrono;
  // Fractional seconds since the epoch, matching the unit of _last_publish_time.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

SensorConfig::SensorConfig(std::string name, SensorType type) : name(std::move(name)), type(type) {}

void SensorConfig::validate() {
  // The topic is set before any check, so even a record that then throws already has its derived
  // topic; an explicit topic is never replaced.
  if (topic.empty()) topic = topic_from_name(name);
  // Zero passes and means an unpaced loop; only negative rates are refused.
  if (rate_hz < 0) {
    throw ValueError("Invalid rate_hz: " + format_real(rate_hz) + ", must be >= 0");
  }
  if (!is_one_of(qos_priority, PRIORITIES)) {
    throw ValueError("Invalid qos_priority: " + qos_priority);
  }
  if (!is_one_of(qos_congestion, CONGESTIONS)) {
    throw ValueError("Invalid qos_congestion: " + qos_congestion);
  }
}

nlohmann::ordered_json publisher_qos(const SensorConfig& config) {
  nlohmann::ordered_json qos = nlohmann::ordered_json::object();
  qos["reliability"] = config.qos_reliable ? "reliable" : "best_effort";
  qos["congestion_control"] = config.qos_congestion;
  qos["priority"] = config.qos_priority;
  return qos;
}

BaseSensor::BaseSensor(std::shared_ptr<SensorConfig> config)
    : _config(std::move(config)), _robot_name(robot_name_from_environment()) {}

BaseSensor::~BaseSensor() = default;

// A disabled sensor reports success and becomes STOPPED without opening hardware or a node; a
// later start() then throws, since only READY may start.
bool BaseSensor::initialize(bool create_publisher) {
  const auto& name = _config->name;
  if (!_config->enable) {
    log::info("Sensor {} is disabled", name);
    _status = SensorStatus::STOPPED;
    return true;
  }
  _status = SensorStatus::INITIALIZING;
  log::info("Initializing sensor: {}", name);
  // Hardware is opened before the node exists; if it throws, no node is created and the status
  // stays INITIALIZING.
  _initialize_hardware();
  _node = std::make_shared<quilnet::Node>(name, _robot_name);
  if (create_publisher) {
    // Without a publisher the base loop still reads samples but publishes and counts none, since
    // it tests _publisher.
    _publisher = _node->create_publisher(_config->topic, publisher_qos(*_config), nullptr);
  }
  _status = SensorStatus::READY;
  log::info("Sensor {} initialized successfully", name);
  return true;
}

void BaseSensor::start() {
  const auto current = _status.load();
  if (current != SensorStatus::READY) {
    throw RuntimeError("Cannot start sensor in " + enum_qualified(current) + " state");
  }
  // Taken before any state changes, so the std::bad_weak_ptr thrown for a sensor not owned by a
  // shared_ptr leaves the status READY.
  auto self = shared_from_this();
  // A loop that outlived the last stop would take the raised flag as its own: let it end first.
  _publish_thread.join_for(std::chrono::duration<double>(STOP_WAIT_SECONDS));
  // The flag is raised before the thread exists, so the new loop sees it set at its first test.
  _running = true;
  _status = SensorStatus::RUNNING;
  _publish_thread = OwnedThread("Sensor-" + _config->name,
                                [self = std::move(self)] { self->_run_publish_thread(); });
  log::info("Sensor {} started", _config->name);
}

void BaseSensor::stop() {
  // From READY, ERROR or STOPPED this does nothing; an ERROR sensor keeps its status.
  if (_status.load() != SensorStatus::RUNNING) return;
  log::info("Stopping sensor: {}", _config->name);
  _running = false;
  if (_publish_thread.started()) {
    // If the loop is still blocked after 2.0 s, the sensor is marked STOPPED anyway; the next
    // start() waits for that thread again.
    _publish_thread.join_for(std::chrono::duration<double>(STOP_WAIT_SECONDS));
  }
  _status = SensorStatus::STOPPED;
  log::info("Sensor {} stopped", _config->name);
}

void BaseSensor::shutdown() {
  // Stopping first asks the loop to end before the node it publishes through is shut down.
  stop();
  if (_node) {
    _node->shutdown();
    _node.reset();
  }
  _cleanup_hardware();
  // After shutdown, the sensor must go through initialize() again before start().
  _status = SensorStatus::UNINITIALIZED;
  log::info("Sensor {} shutdown complete", _config->name);
}

void BaseSensor::_cleanup_hardware() {}

void BaseSensor::_publish_loop() {
  const auto& name = _config->name;
  log::debug("Publishing loop started for {}", name);
  std::optional<quilnet::RateLimiter> limiter;
  // Pacing exists only for a positive rate; otherwise the loop runs as fast as _read_data returns.
  if (_config->rate_hz > 0) limiter.emplace(_config->rate_hz);
  while (_running) {
    // The limiter sleeps before each read, the first included.
    if (limiter) limiter->sleep();
    const std::any data = _read_data();
    // An empty sample, or no publisher, is dropped without counting.
    if (data.has_value() && _publisher) {
      const quilnet::Bytes message = _serialize_data(data);
      _publisher->publish(std::span<const std::uint8_t>(message));
      // Counted only after publish returns, so a publish that throws is not counted.
      _record_publish();
    }
  }
  log::debug("Publishing loop ended for {}", name);
}

void BaseSensor::_record_publish() {
  ++_publish_count;
  _last_publish_time = wall_clock_seconds();
}

void BaseSensor::_run_publish_thread() {
  try {
    _publish_loop();
  } catch (const std::exception& error) {
    print_exception("Exception in thread Sensor-" + _config->name + ":", std::current_exception());
    {
      std::lock_guard lock(_error_mutex);
      // Each new error replaces the previous text; _error_count keeps the total.
      _error_message = error.what();
    }
    ++_error_count;
    auto expected = SensorStatus::RUNNING;
    // Only RUNNING becomes ERROR; a status already moved by stop() or shutdown() is left as it is.
    _status.compare_exchange_strong(expected, SensorStatus::ERROR);
  }
}

std::optional<std::string> BaseSensor::_error_message_copy() const {
  std::lock_guard lock(_error_mutex);
  return _error_message;
}

nlohmann::ordered_json BaseSensor::stats() const {
  // Each atomic is read once, so the estimate below uses one count and one time throughout.
  const std::int64_t publish_count = _publish_count;
  const double last_publish_time = _last_publish_time;
  const double rate_hz = _config->rate_hz;

  nlohmann::ordered_json stats = nlohmann::ordered_json::object();
  stats["name"] = _config->name;
  stats["type"] = enum_name(_config->type);
  stats["status"] = enum_name(_status.load());
  stats["publish_count"] = publish_count;
  stats["error_count"] = _error_count.load();
  stats["last_publish_time"] = last_publish_time;
  const auto error_message = _error_message_copy();
  stats["error_message"] = error_message ? nlohmann::ordered_json(*error_message) : nullptr;
  // Example: 300 publishes at a 30 Hz target, the last at T, give started_at = T − 10; read at T+2
  // that is 300 / 12 = 25 Hz. With rate_hz 0 the divisor is 1.0, so 300 messages are taken as
  // spanning 300 s.
  if (publish_count > 0 && last_publish_time > 0) {
    // Assumes publishing ran at the target pace (at least 1 Hz) to estimate when it began.
    const double started_at =
        last_publish_time - static_cast<double>(publish_count) / std::max(rate_hz, 1.0);
    const double time_since_start = wall_clock_seconds() - started_at;
    // Skips the rate when the wall clock is not past started_at, for example after the clock was
    // set back.
    if (time_since_start > 0) {
      stats["publish_rate"] = static_cast<double>(publish_count) / time_since_start;
    }
  }
  if (rate_hz > 0) stats["target_rate"] = rate_hz;
  return stats;
}

bool BaseSensor::is_healthy() const {
  const auto current = _status.load();
  // UNINITIALIZED, INITIALIZING, ERROR and STOPPED all count as unhealthy.
  return current == SensorStatus::READY || current == SensorStatus::RUNNING;
}

}  // namespace korvane
