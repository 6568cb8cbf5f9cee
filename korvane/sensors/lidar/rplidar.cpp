/*
 * Drives an RPLiDAR scanner through the rplidar driver. The sensor connects and health-checks the
 * device in _initialize_hardware. start() then launches a scan thread, which reads each scan,
 * filters, downsamples and smooths it, and turns it into a LidarScan2D. Each scan is stored in a
 * bounded buffer and published from that thread, while _publish_loop only waits for the stop
 * signal. The current driver is held in _driver and is replaced or cleared under _connection_lock;
 * the buffer is guarded by _scan_buffer_lock. Counters of reconnections and consecutive errors
 * decide when the thread retries, backs off, or declares the scanner lost.
 */
#include "korvane/sensors/lidar/rplidar.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "korvane/utils/errors.hpp"
#include "korvane/utils/log.hpp"
#include "korvane/utils/text.hpp"
#include "quilnet/node.hpp"

namespace korvane {
namespace {

// An empty port string counts as unset, so the connection falls back to UDP.
bool is_set(const std::optional<std::string>& port) { return port && !port->empty(); }

// Maps status codes for logging only; any code other than 0, 1 or 2 reads as Unknown.
std::string_view health_name(int status) {
  switch (status) {
    case 0:
      return "Good";
    case 1:
      return "Warning";
    case 2:
      return "Error";
    default:
      return "Unknown";
  }
}

// Refuses before any base is built, so that no half-made sensor exists.
std::shared_ptr<RPLidarConfig> require_library(std::shared_ptr<RPLidarConfig> config) {
  if (!rplidar_available()) {
    throw RuntimeError("RPLiDAR driver library is not available; cannot create RPLidarSensor");
  }
  return config;
}

// Mean step between neighbouring angles in ascending order; NaN for a single point.
double mean_increment(std::vector<double> angles) {
  // The differences telescope to max minus min, so the result is (max - min) / (n - 1): angles 3,
  // 0, 1 give 1.5. The vector is taken by value, so sorting does not reorder the caller's angles.
  if (angles.size() < 2) return std::numeric_limits<double>::quiet_NaN();
  std::sort(angles.begin(), angles.end());
  double sum = 0.0;
  for (std::size_t i = 1; i < angles.size(); ++i) sum += angles[i] - angles[i - 1];
  return sum / static_cast<double>(angles.size() - 1);
}

std::vector<double> evenly_spaced(double first, double last, std::size_t n) {
  // Doubles are used here, unlike the float angles that lidar_scan.cpp builds for messages.
  std::vector<double> values(n);
  if (n == 0) return values;
  values[0] = first;
  if (n == 1) return values;
  const double step = (last - first) / static_cast<double>(n - 1);
  for (std::size_t k = 1; k + 1 < n; ++k) values[k] = first + static_cast<double>(k) * step;
  values[n - 1] = last;
  return values;
}

// The local statistics of a scan without intensities: every range as it is.
nlohmann::ordered_json range_statistics(const std::vector<double>& ranges) {
  // Statistics come from the driver library's summary, and the JSON keys are written in a fixed
  // order.
  const auto summary = rplidar::summarize_ranges(ranges);
  nlohmann::ordered_json stats = nlohmann::ordered_json::object();
  stats["count"] = ranges.size();
  stats["min_range"] = summary.min;
  stats["max_range"] = summary.max;
  stats["mean_range"] = summary.mean;
  stats["std_range"] = summary.std;
  stats["median_range"] = summary.median;
  return stats;
}

}  // namespace

RPLidarSensor::RPLidarSensor(std::shared_ptr<RPLidarConfig> config,
                             std::shared_ptr<ScanClock> clock)
    : BaseLidar2DSensor(require_library(config)),
      _rplidar_config(std::move(config)),
      _clock(std::move(clock)) {}

// ----- connection and health -----

void RPLidarSensor::_initialize_hardware() {
  // A repeated initialize must not leave the earlier link open behind the new one.
  _disconnect_device();
  // Only a failed health check needs an explicit disconnect, because a failed connect has already
  // cleared _driver.
  if (!_connect_to_device()) throw RuntimeError("Failed to connect to RPLiDAR");
  _log_device_info();
  if (!_check_device_health()) {
    _disconnect_device();
    throw RuntimeError("RPLiDAR health check failed");
  }
}

bool RPLidarSensor::_connect_to_device() {
  std::string failure;
  {
    std::lock_guard lock(_connection_lock);
    try {
      const auto& config = *_rplidar_config;
      std::shared_ptr<rplidar::RplidarDriver> driver;
      // A serial port takes precedence; otherwise UDP is used, with an empty address when udp_ip
      // is unset.
      if (is_set(config.serial_port)) {
        log::info("Connecting to RPLiDAR on port: {}", *config.serial_port);
        driver = std::make_shared<rplidar::RplidarDriver>(
            rplidar::SerialLink{*config.serial_port, config.serial_baudrate});
      } else {
        const std::string address = config.udp_ip.value_or("");
        log::info("Connecting to RPLiDAR via UDP: {}:{}", address, config.udp_port);
        driver =
            std::make_shared<rplidar::RplidarDriver>(rplidar::UdpLink{address, config.udp_port});
      }
      // The driver is stored before connect(), and every failure path clears it again, so a failed
      // attempt leaves no driver behind.
      _driver = driver;
      if (!driver->connect()) {
        log::error("Failed to connect to RPLiDAR");
        _driver.store(nullptr);
        return false;
      }
      if (!driver->is_connected()) {
        log::error("RPLiDAR connection verification failed");
        _driver.store(nullptr);
        return false;
      }
      // This is the only place _last_connection_time moves, and _should_attempt_reconnect measures
      // its timeout from it.
      _last_connection_time = _clock->now();
      return true;
    } catch (const std::exception& error) {
      failure = error.what();
    }
  }
  // Exceptions are logged after the lock is released, and the driver is cleared on this path as
  // well.
  log::error("Error connecting to RPLiDAR: {}", failure);
  _driver.store(nullptr);
  return false;
}

void RPLidarSensor::_log_device_info() {
  const auto driver = _driver.load();
  if (!driver) return;
  try {
    const auto info = driver->get_device_info();
    if (!info) {
      log::warning("Could not retrieve RPLiDAR device info");
      return;
    }
    // The firmware word holds the major version in its high byte and the minor in its low byte:
    // 281 logs as 1.25.
    log::info("RPLiDAR Info - Model: {}, Firmware: {}.{}, Hardware: {}, Serial: {}", info->model,
              info->firmware_version >> 8, info->firmware_version & 255, info->hardware_version,
              info->serial_number);
  } catch (const std::exception& error) {
    log::warning("Error getting device info: {}", error.what());
  }
}

bool RPLidarSensor::_check_device_health() {
  const auto driver = _driver.load();
  if (!driver) return false;
  try {
    const auto health = driver->get_health();
    if (!health) {
      log::warning("Could not retrieve RPLiDAR health status");
      // An unreadable health status does not block use of the device; only status 2 or an
      // exception fails the check.
      return true;
    }
    log::info("RPLiDAR Health: {} (status: {})", health_name(health->status), health->status);
    if (health->status == 2) {
      log::error("RPLiDAR health error (code: {}). Device may require maintenance.",
                 health->error_code);
      return false;
    }
    if (health->status == 1) {
      log::warning("RPLiDAR health warning (code: {})", health->error_code);
    }
    return true;
  } catch (const std::exception& error) {
    log::error("Error checking device health: {}", error.what());
    return false;
  }
}

void RPLidarSensor::_disconnect_device() {
  const auto driver = _driver.load();
  if (!driver) return;
  try {
    // Scanning is stopped before the link is closed, and a throwing driver still ends with _driver
    // cleared.
    if (driver->is_scanning()) driver->stop_scan();
    if (driver->is_connected()) driver->disconnect();
  } catch (const std::exception& error) {
    log::warning("Error during device disconnect: {}", error.what());
  }
  _driver.store(nullptr);
}

void RPLidarSensor::_cleanup_hardware() {
  {
    // A reconnection still running on a scan thread that outlived stop must not reopen the link
    // behind this clean-up: it either finishes first or finds the scan stopped (see
    // _attempt_reconnection).
    std::lock_guard lock(_connection_lock);
    _disconnect_device();
  }
  {
    std::lock_guard lock(_scan_buffer_lock);
    // Clearing the buffer makes the statistics and obstacle queries return nothing after clean-up.
    _scan_buffer.clear();
  }
  log::info("RPLiDAR cleanup complete");
}

// ----- lifecycle and the scan thread -----

std::any RPLidarSensor::_read_data() { return {}; }

void RPLidarSensor::_publish_loop() {
  log::debug("Publishing loop started for {}", _config->name);
  // Scans are published by the scan thread, so this loop only blocks until stop() or
  // _report_scanner_lost raises the signal.
  _stop_signal.wait();
  // Ending this loop by an error is how a sensor reports that it no longer works: the scanner's
  // loss makes the sensor ERROR (and a sensor process exit with status 1).
  if (const auto lost = _scanner_lost.load()) throw RuntimeError(*lost);
  log::debug("Publishing loop ended for {}", _config->name);
}

void RPLidarSensor::start() {
  // Only a start that the base accepts may re-arm the waits of a previous run.
  if (status() == SensorStatus::READY) {
    _stop_signal.lower();
    _scanner_lost.store(nullptr);
  }
  BaseLidar2DSensor::start();
  // Without a driver, no scan is started here; the scan thread then finds the link down and goes
  // through its reconnection path.
  if (const auto driver = _driver.load()) {
    if (!driver->start_scan()) throw RuntimeError("Failed to start RPLiDAR scan");
    if (!driver->is_scanning()) throw RuntimeError("RPLiDAR scanning verification failed");
  }
  _scan_running = true;
  // The thread holds a shared_ptr to the sensor, so the sensor stays alive for as long as the
  // thread runs.
  auto self = std::static_pointer_cast<RPLidarSensor>(shared_from_this());
  _scan_thread = OwnedThread("RPLiDAR-" + _config->name, [self] { self->_scan_loop(); });
  const auto& config = *_rplidar_config;
  log::info("RPLiDAR started - Filtering: {}, Smoothing: {}, Downsample: {}x",
            format_bool(config.enable_filtering), format_bool(config.enable_smoothing),
            config.downsample_factor);
}

void RPLidarSensor::stop() {
  // The signal is raised first so that any clock sleep the scan thread is in returns at once, and
  // the join below can succeed within STOP_WAIT_SECONDS.
  _stop_signal.raise();
  if (_scan_thread.started()) {
    _scan_running = false;
    if (!_scan_thread.join_for(std::chrono::duration<double>(STOP_WAIT_SECONDS))) {
      log::warning("RPLiDAR scan thread did not terminate cleanly");
    }
  }
  const auto driver = _driver.load();
  // Runs even when the join timed out, so the scanner is told to stop in either case.
  if (driver && driver->is_scanning()) driver->stop_scan();
  BaseLidar2DSensor::stop();
}

bool RPLidarSensor::_link_is_up() const {
  const auto driver = _driver.load();
  if (!driver) return false;
  try {
    return driver->is_connected();
  } catch (const std::exception& error) {
    // A link that cannot even say whether it is up is as good as lost: reconnect.
    log::debug("RPLiDAR connection check failed: {}", error.what());
    return false;
  }
}

void RPLidarSensor::_scan_loop() {
  while (_scan_running) {
    try {
      if (!_link_is_up()) {
        // Once the attempts are used up, the thread ends itself and reports the loss instead of
        // looping.
        if (_reconnection_spent()) {
          _report_scanner_lost();
          return;
        }
        // An attempt is made only while under the cap and only after connection_timeout has passed
        // since the last successful connection.
        if (_should_attempt_reconnect()) _attempt_reconnection();
        // A failed attempt pauses like an idle pass, so that retries against an absent scanner
        // are spread out instead of spinning.
        if (!_link_is_up()) _clock->sleep(0.1, _stop_signal);
        continue;
      }
      const auto driver = _driver.load();
      // Another thread may clear _driver between the link check and this load.
      if (!driver) continue;
      try {
        _read_one_scan(*driver);
      } catch (const std::exception& error) {
        _handle_scan_error(error);
      }
    } catch (const std::exception& error) {
      // Nothing may end the scan thread while the sensor runs; pause so a repeating fault
      // cannot spin.
      log::error("Error in RPLiDAR scan loop: {}", error.what());
      _clock->sleep(0.1, _stop_signal);
    }
  }
}

void RPLidarSensor::_read_one_scan(rplidar::RplidarDriver& driver) {
  const auto raw = driver.get_scan_data();
  // The timestamp is taken after the driver returns the data, not when the scan began.
  const double timestamp = _clock->now();
  if (!raw || raw->angles.empty()) {
    _clock->sleep(0.005, _stop_signal);
    return;
  }
  // The first data after a reconnection confirms it succeeded and restores the full reconnection
  // allowance.
  if (_awaiting_data.exchange(false)) {
    _reconnect_count = 0;
    log::info("Reconnection successful!");
  }
  auto processed = _process_scan_data(raw->angles, raw->ranges, raw->qualities);
  // Quality and range filters can remove every point, and _make_scan_record requires at least one
  // angle.
  if (processed.angles.empty()) {
    _clock->sleep(0.005, _stop_signal);
    return;
  }

  auto record = std::make_shared<LidarScan2D>(_make_scan_record(timestamp, std::move(processed)));
  // Stored as a shared const record, so buffer readers share it without copying and nothing can
  // change it after publication.
  std::shared_ptr<const LidarScan2D> stored = std::move(record);
  _store_scan_data(stored);
  // The publisher is copied to a local first, so it cannot be reset between the check and the
  // call.
  if (const auto publisher = _publisher) {
    const quilnet::Bytes message = serialize_lidar_scan(*stored);
    publisher->publish(message);
    _record_publish();
  }
  // Any scan that gets this far resets the error back-off in _handle_scan_error.
  _consecutive_errors = 0;
}

LidarScan2D RPLidarSensor::_make_scan_record(double timestamp,
                                             rplidar::ScanArrays processed) const {
  const auto& config = *_rplidar_config;
  LidarScan2D record;
  record.timestamp = timestamp;
  // The extremes are taken rather than the first and last angles, because the processed angles are
  // not assumed to be sorted. The angles must not be empty.
  const auto [min_it, max_it] =
      std::minmax_element(processed.angles.begin(), processed.angles.end());
  record.angle_min = *min_it;
  record.angle_max = *max_it;
  record.angle_increment = mean_increment(processed.angles);
  record.time_increment = 0.0;
  record.scan_time = scan_time_for(config.scan_rate);
  record.range_min = config.range_min;
  // The configuration's max_range, not its range_max, becomes the record's upper range.
  record.range_max = config.max_range;
  record.ranges = std::move(processed.ranges);
  record.angles = std::move(processed.angles);
  if (config.include_intensities) {
    record.intensities.reserve(processed.qualities.size());
    // Qualities map to the 0 to 1 scale: 51 becomes 0.2.
    for (int q : processed.qualities) record.intensities.push_back(q / 255.0);
  }
  return record;
}

rplidar::ScanArrays RPLidarSensor::_process_scan_data(std::span<const double> angles,
                                                      std::span<const double> ranges,
                                                      std::span<const int> qualities) const {
  auto arrays = rplidar::to_arrays(angles, ranges, qualities);
  const auto& config = *_rplidar_config;
  // With filtering disabled, smoothing and downsampling are skipped as well.
  if (!config.enable_filtering) return arrays;
  if (config.min_quality > 0) {
    arrays = rplidar::filter_by_quality(arrays.angles, arrays.ranges, arrays.qualities,
                                        config.min_quality);
  }
  if (config.max_range > 0) {
    arrays = rplidar::filter_by_range(arrays.angles, arrays.ranges, arrays.qualities,
                                      config.range_min, config.max_range);
  }
  // The steps run in a fixed order: quality, then range, then downsampling; smoothing uses a
  // 5-point median and only when more than 5 ranges remain.
  if (config.downsample_factor > 1) {
    arrays = rplidar::downsample_scan(arrays.angles, arrays.ranges, arrays.qualities,
                                      config.downsample_factor);
  }
  if (config.enable_smoothing && arrays.ranges.size() > 5) {
    arrays.ranges = rplidar::smooth_ranges(arrays.ranges, 5, "median");
  }
  return arrays;
}

void RPLidarSensor::_store_scan_data(std::shared_ptr<const LidarScan2D> scan_data) {
  std::lock_guard lock(_scan_buffer_lock);
  _scan_buffer.push_back(std::move(scan_data));
  // The oldest scan is dropped once the size exceeds the capacity: with a capacity of 10, the 11th
  // store removes the first. A capacity of 0 or less leaves the buffer empty after each store.
  if (static_cast<long long>(_scan_buffer.size()) > _rplidar_config->scan_buffer_size) {
    _scan_buffer.pop_front();
  }
}

// ----- reconnection and error back-off -----

bool RPLidarSensor::_should_attempt_reconnect() {
  const double elapsed = _clock->now() - _last_connection_time;
  // Because the timeout is measured from the last success, once it has passed the retries follow
  // one another at the scan loop's 0.1 s pause until the cap is reached.
  return _reconnect_count < _rplidar_config->max_reconnect_attempts &&
         elapsed > _rplidar_config->connection_timeout;
}

bool RPLidarSensor::_reconnection_spent() const {
  // With a cap of 3, the pass after the third failed attempt reports the scanner lost.
  return _reconnect_count >= _rplidar_config->max_reconnect_attempts;
}

void RPLidarSensor::_report_scanner_lost() {
  const auto message = std::make_shared<const std::string>(
      "RPLiDAR scanner lost: no connection after " +
      std::to_string(_rplidar_config->max_reconnect_attempts) + " reconnection attempts");
  log::error("{}", *message);
  // The message is stored before the signal is raised, so the woken _publish_loop finds it and
  // throws.
  _scanner_lost.store(message);
  _scan_running = false;
  _stop_signal.raise();
}

void RPLidarSensor::_attempt_reconnection() {
  std::lock_guard lock(_connection_lock);
  // The clean-up may have run while this thread was on its way here: a stopped scan reopens
  // nothing.
  if (!_scan_running) return;
  // The count rises before the attempt, and only the first data read in _read_one_scan resets it.
  const int attempt = ++_reconnect_count;
  log::warning("Attempting reconnection #{}/{}", attempt, _rplidar_config->max_reconnect_attempts);
  try {
    _disconnect_device();
    bool restored = _connect_to_device();
    if (restored) {
      const auto driver = _driver.load();
      // Restoration needs all three of these: a passing health check, a driver still present, and
      // an accepted start_scan.
      restored = _check_device_health() && driver && driver->start_scan();
      // A link that is up but unusable would hide from the gate, which only looks at lost links.
      if (!restored) _disconnect_device();
    }
    if (restored) {
      // A scanner may acknowledge the start and still send nothing: success is the first scan.
      _awaiting_data = true;
      return;
    }
    log::error("Reconnection attempt #{} failed", attempt);
  } catch (const std::exception& error) {
    log::error("Error during reconnection: {}", error.what());
    _disconnect_device();
  }
}

void RPLidarSensor::_handle_scan_error(const std::exception& error) {
  const int n = ++_consecutive_errors;
  _last_error_time = _clock->now();
  // The first error logs its message, errors 2 to 5 log only their count, and exactly
  // _max_consecutive_errors logs once; all other errors stay silent.
  if (n == 1) {
    log::warning("RPLiDAR scan error: {}", error.what());
  } else if (n <= 5) {
    log::warning("Consecutive scan errors: {}", n);
  } else if (n == _max_consecutive_errors) {
    log::error("Maximum consecutive errors reached ({}). Connection may be unstable.",
               _max_consecutive_errors);
  }
  // Errors 1 to 4 pause 0.1 s, 5 to 9 pause 0.5 s, and 10 onward pause 1.0 s; each sleep ends
  // early on stop.
  const double backoff = n < 5 ? 0.1 : n < 10 ? 0.5 : 1.0;
  _clock->sleep(backoff, _stop_signal);
}

// ----- queries -----

std::vector<LidarScan2D> RPLidarSensor::get_scan_buffer() const {
  // Each record is copied out under the lock, oldest first.
  std::lock_guard lock(_scan_buffer_lock);
  std::vector<LidarScan2D> scans;
  scans.reserve(_scan_buffer.size());
  for (const auto& scan : _scan_buffer) scans.push_back(*scan);
  return scans;
}

std::shared_ptr<const LidarScan2D> RPLidarSensor::_newest_scan() const {
  std::lock_guard lock(_scan_buffer_lock);
  // The newest record is returned as a shared pointer, so the caller can read it after the lock is
  // released.
  return _scan_buffer.empty() ? nullptr : _scan_buffer.back();
}

std::optional<nlohmann::ordered_json> RPLidarSensor::get_scan_statistics() const {
  const auto scan = _newest_scan();
  if (!scan) return std::nullopt;
  try {
    // Scans with intensities use the library statistics; the others use range_statistics. Either
    // result then gains the timestamp and point count.
    nlohmann::ordered_json stats = scan->intensities.empty() ? range_statistics(scan->ranges)
                                                             : rplidar::compute_scan_statistics(
                                                                   scan->ranges, scan->intensities);
    stats["timestamp"] = scan->timestamp;
    stats["point_count"] = scan->ranges.size();
    return stats;
  } catch (const std::exception& error) {
    log::error("Error computing scan statistics: {}", error.what());
    return std::nullopt;
  }
}

std::optional<nlohmann::ordered_json> RPLidarSensor::detect_obstacles(double min_size,
                                                                      double max_gap) const {
  const auto scan = _newest_scan();
  if (!scan) return std::nullopt;
  try {
    // Scans without their own angles get evenly spaced ones, so the obstacle detector always has
    // one angle per range.
    const auto angles = scan->angles.empty()
                            ? evenly_spaced(scan->angle_min, scan->angle_max, scan->ranges.size())
                            : scan->angles;
    return rplidar::detect_obstacles(scan->ranges, angles, min_size, max_gap);
  } catch (const std::exception& error) {
    log::error("Error detecting obstacles: {}", error.what());
    return std::nullopt;
  }
}

nlohmann::ordered_json RPLidarSensor::get_connection_status() const {
  nlohmann::ordered_json status = nlohmann::ordered_json::object();
  // Each field is read on its own, so the status as a whole need not describe a single instant.
  const auto connected_driver = _driver.load();
  status["connected"] = connected_driver ? connected_driver->is_connected() : false;
  const auto scanning_driver = _driver.load();
  status["scanning"] = scanning_driver ? scanning_driver->is_scanning() : false;
  status["running"] = _scan_running.load();
  status["reconnect_count"] = _reconnect_count.load();
  status["max_reconnect_attempts"] = _rplidar_config->max_reconnect_attempts;
  status["consecutive_errors"] = _consecutive_errors.load();
  status["max_consecutive_errors"] = _max_consecutive_errors;
  status["last_error_time"] = _last_error_time.load();
  {
    std::lock_guard lock(_scan_buffer_lock);
    status["scan_buffer_size"] = _scan_buffer.size();
  }
  status["scan_buffer_capacity"] = _rplidar_config->scan_buffer_size;
  status["publish_count"] = _publish_count.load();
  status["last_publish_time"] = _last_publish_time.load();
  return status;
}

}  // namespace korvane
