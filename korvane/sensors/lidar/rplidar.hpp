#pragma once
// The RPLiDAR scanner: RPLidarConfig and RPLidarSensor, which reaches the scanner over a serial
// line or UDP through the scanner driver library, checks its health, reads, filters, keeps and
// publishes every scan on a scan thread of its own, re-establishes a lost link and backs off after
// repeated scan errors.

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvane/sensors/lidar/lidar2d.hpp"
#include "korvane/sensors/lidar/scan_clock.hpp"
#include "korvane/utils/thread.hpp"
#include "rplidar_driver/rplidar_driver.hpp"

namespace korvane {

// True when the scanner driver library is part of this build. Decided on the first call, when the
// sensor drivers are loaded (the first sensor launch record, or the first RPLidarSensor); when
// false, a warning with an installation hint is logged then, once, and RPLidarSensor refuses to be
// built (its configuration still validates).
bool rplidar_available();

// Configuration of the scanner: the Lidar2DConfig fields, then these. validate() requires a serial
// port or a UDP address (the serial port wins when both are given) and checks min_quality and
// downsample_factor; a serial port also becomes device_path.
struct RPLidarConfig : Lidar2DConfig {
  RPLidarConfig(std::string name, SensorType type) : Lidar2DConfig(std::move(name), type) {}

  std::optional<std::string> serial_port;
  int serial_baudrate = 1000000;
  std::optional<std::string> udp_ip;
  int udp_port = 8089;
  int min_quality = 15;  // 0..255; the quality filter runs when above 0
  double max_range =
      12.0;  // upper bound of the range filter (runs when above 0); range_max of scans
  bool enable_filtering = true;     // gate of every processing step after the array conversion
  bool enable_smoothing = false;    // median smoothing of the ranges
  int downsample_factor = 1;        // thinning runs when above 1
  double connection_timeout = 5.0;  // seconds since the last connection before a reconnection
  int max_reconnect_attempts = 3;   // attempts allowed since the last successful one
  int scan_buffer_size = 10;        // recent scans kept

  void validate() override;
};

template <>
struct ConfigSchema<RPLidarConfig> {
  using C = RPLidarConfig;
  static constexpr std::string_view name = "RPLidarConfig";
  static constexpr auto fields =
      concat_fields(lidar2d_config_fields<C>(),
                    std::array{
                        config_field<C, &C::serial_port>("serial_port"),
                        config_field<C, &C::serial_baudrate>("serial_baudrate"),
                        config_field<C, &C::udp_ip>("udp_ip"),
                        config_field<C, &C::udp_port>("udp_port"),
                        config_field<C, &C::min_quality>("min_quality"),
                        config_field<C, &C::max_range>("max_range"),
                        config_field<C, &C::enable_filtering>("enable_filtering"),
                        config_field<C, &C::enable_smoothing>("enable_smoothing"),
                        config_field<C, &C::downsample_factor>("downsample_factor"),
                        config_field<C, &C::connection_timeout>("connection_timeout"),
                        config_field<C, &C::max_reconnect_attempts>("max_reconnect_attempts"),
                        config_field<C, &C::scan_buffer_size>("scan_buffer_size"),
                    });
};

// The RPLiDAR sensor.
//
// Owns the driver of the current link (shared with query callers while they use it), the buffer
// of recent scans and the scan thread "RPLiDAR-<name>", which holds the sensor alive while it
// runs. Made as a shared_ptr (std::make_shared) from a validated configuration; construction
// touches no device and throws RuntimeError when the driver library is not available. initialize()
// connects and checks health; start() starts scanning and the scan thread; stop() ends the thread
// (waiting at most 2.0 s) and the scan, keeping the link; shutdown() also drops the link.
//
// Threads: lifecycle operations from one owner thread; the four queries from any thread. Every
// idle wait of the scan thread (and of the base publishing thread, which publishes nothing for
// this sensor) ends promptly at stop. `clock` drives the reconnection gate, the error back-off and
// every timestamp the sensor takes.
class RPLidarSensor : public BaseLidar2DSensor {
 public:
  explicit RPLidarSensor(std::shared_ptr<RPLidarConfig> config,
                         std::shared_ptr<ScanClock> clock = system_scan_clock());

  void start() override;
  void stop() override;

  // Copies of the buffered scans, oldest first.
  std::vector<LidarScan2D> get_scan_buffer() const;
  // Figures of the newest scan; nothing when the buffer is empty or the computation failed.
  std::optional<nlohmann::ordered_json> get_scan_statistics() const;
  // Obstacles in the newest scan, as the driver library finds them; nothing when the buffer is
  // empty or the detection failed.
  std::optional<nlohmann::ordered_json> detect_obstacles(double min_size = 0.15,
                                                         double max_gap = 0.3) const;
  // The link's state and the sensor's counters, twelve keys; never waits for a reconnection.
  nlohmann::ordered_json get_connection_status() const;

 protected:
  // Connects, reports the device and checks its health; RuntimeError "Failed to connect to
  // RPLiDAR" or "RPLiDAR health check failed". A link left from an earlier call is closed first.
  void _initialize_hardware() override;
  bool _connect_to_device();
  void _log_device_info();
  bool _check_device_health();
  void _disconnect_device();
  void _cleanup_hardware() override;
  // Nothing, always: the scan thread reads and publishes.
  std::any _read_data() override;
  // Waits for stop without publishing.
  void _publish_loop() override;

  void _scan_loop();
  rplidar::ScanArrays _process_scan_data(std::span<const double> angles,
                                         std::span<const double> ranges,
                                         std::span<const int> qualities) const;
  // The record of one processed scan (non-empty arrays): its angular frame, the configured range
  // limits and, when asked for, intensities from the qualities.
  LidarScan2D _make_scan_record(double timestamp, rplidar::ScanArrays processed) const;
  void _store_scan_data(std::shared_ptr<const LidarScan2D> scan_data);
  bool _should_attempt_reconnect();
  // Restarts the scan on a new link; "Reconnection successful!" waits for the first scan after it.
  // Does nothing once the scan is stopped.
  void _attempt_reconnection();
  void _handle_scan_error(const std::exception& error);

  std::shared_ptr<RPLidarConfig> _rplidar_config;  // the same object as _config
  std::atomic<std::shared_ptr<rplidar::RplidarDriver>> _driver;
  std::recursive_mutex _connection_lock;
  std::atomic<int> _reconnect_count{0};
  std::atomic<double> _last_connection_time{0.0};
  std::atomic<int> _consecutive_errors{0};
  const int _max_consecutive_errors = 10;
  std::atomic<double> _last_error_time{0.0};
  // Stored scans are never changed, so readers may keep one after the lock is released.
  std::deque<std::shared_ptr<const LidarScan2D>> _scan_buffer;
  mutable std::mutex _scan_buffer_lock;
  OwnedThread _scan_thread;
  std::atomic<bool> _scan_running{false};

  std::shared_ptr<ScanClock> _clock;
  StopSignal _stop_signal;
  // A reconnection restarted the scan and no scan has come since.
  std::atomic<bool> _awaiting_data{false};
  // Why the scanner counts as lost, once every reconnection attempt has failed.
  std::atomic<std::shared_ptr<const std::string>> _scanner_lost;

 private:
  // One pass of the scan loop from the read on: read, process, store, publish.
  void _read_one_scan(rplidar::RplidarDriver& driver);
  bool _link_is_up() const;
  // Every reconnection attempt allowed since the last successful one has been made.
  bool _reconnection_spent() const;
  // Ends the scan for good and has the publishing loop report the failure.
  void _report_scanner_lost();
  std::shared_ptr<const LidarScan2D> _newest_scan() const;
};

}  // namespace korvane
