#pragma once
// The sensor core: the kinds and lifecycle states of a sensor, the base configuration record
// every sensor configuration extends, the publisher QoS map derived from such a record, and
// BaseSensor, the abstract sensor that every driver builds on. Knows no driver.

#include <any>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvane/utils/text.hpp"
#include "korvane/utils/thread.hpp"
#include "quilnet/bytes.hpp"

namespace quilnet {
class Node;
class Publisher;
}  // namespace quilnet

namespace korvane {

enum class SensorType {
  CAMERA_RGB = 1,
  CAMERA_DEPTH,
  CAMERA_RGBD,
  IMU,
  LIDAR,
  FORCE_TORQUE,
  TACTILE,
};

template <>
struct EnumTraits<SensorType> {
  static constexpr std::string_view type_name = "SensorType";
  static constexpr std::array<std::string_view, 7> names = {
      "CAMERA_RGB", "CAMERA_DEPTH", "CAMERA_RGBD", "IMU", "LIDAR", "FORCE_TORQUE", "TACTILE"};
};

// ERROR is set only when a publishing loop ends by an exception while the sensor runs.
enum class SensorStatus {
  UNINITIALIZED = 1,
  INITIALIZING,
  READY,
  RUNNING,
  ERROR,
  STOPPED,
};

template <>
struct EnumTraits<SensorStatus> {
  static constexpr std::string_view type_name = "SensorStatus";
  static constexpr std::array<std::string_view, 6> names = {
      "UNINITIALIZED", "INITIALIZING", "READY", "RUNNING", "ERROR", "STOPPED"};
};

// The base configuration record of every sensor. Derived records (camera, lidar...) keep these
// nine fields first and append their own.
//
// A record is made in two steps, so that validation runs once, after every field is set, in the
// most-derived type: construct it with its two required fields, assign the others, then call
// validate() exactly once (the configuration loader and the sensor factory do so; see also
// make_validated). A derived record overrides validate() and calls its base's validate() first.
// Assignments after validation are not checked again (derived validations rely on that).
struct SensorConfig {
  SensorConfig(std::string name, SensorType type);
  SensorConfig(const SensorConfig&) = default;
  SensorConfig& operator=(const SensorConfig&) = default;
  SensorConfig(SensorConfig&&) = default;
  SensorConfig& operator=(SensorConfig&&) = default;
  virtual ~SensorConfig() = default;

  std::string name;
  SensorType type;
  bool enable = true;
  double rate_hz = 0.0;  // 0: the base publishing loop is not paced
  std::string topic;     // empty: derived from the name by validate()
  bool qos_reliable = false;
  std::string qos_priority = "data";    // "real_time", "data_high", "data", "data_low"
  std::string qos_congestion = "drop";  // "drop", "block"
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();

  // Normalises the topic, then checks rate_hz, qos_priority and qos_congestion in that order;
  // the first bad value throws ValueError naming it.
  virtual void validate();
};

// Validates `config` once and hands it out shared, as sensors hold their configuration.
template <class Config>
std::shared_ptr<Config> make_validated(Config config) {
  auto shared = std::make_shared<Config>(std::move(config));
  shared->validate();
  return shared;
}

// The QoS map handed to every publisher made for a sensor: "reliability", "congestion_control",
// "priority", in that order.
nlohmann::ordered_json publisher_qos(const SensorConfig& config);

// The abstract sensor: owns the lifecycle state, the bus node and the sensor's own publisher, the
// publishing thread with its run flag, the publish counters, the statistics and the health test.
//
// Made as a std::shared_ptr, always (std::make_shared<Driver>(config)); start() throws
// std::bad_weak_ptr otherwise. The publishing thread holds a shared_ptr to the sensor while it
// runs, so a thread that outlives the 2.0 s wait of stop() never touches a destroyed sensor:
// dropping the owner's reference then defers destruction to the end of the thread's current
// iteration (the destructor then runs on that thread). Drivers that replace _publish_loop may
// therefore use their own members freely from it. A running sensor is kept alive by its thread:
// stop it before letting it go.
//
// A loop that ends by an exception is reported on standard error; its text goes to the error
// fields of stats, and a RUNNING sensor becomes ERROR (is_healthy() false). ERROR is left only
// through a new initialize().
//
// Threads: the lifecycle operations are for one owner thread. _running, _status and the counters
// are atomic, since the publishing thread and the drivers' query handlers share them; status,
// stats and is_healthy may be called from any thread.
class BaseSensor : public std::enable_shared_from_this<BaseSensor> {
 public:
  // Validates nothing and opens nothing. `config` is kept as is (the same object).
  explicit BaseSensor(std::shared_ptr<SensorConfig> config);
  BaseSensor(const BaseSensor&) = delete;
  BaseSensor& operator=(const BaseSensor&) = delete;
  virtual ~BaseSensor();

  // True on success; failures are exceptions that leave the status INITIALIZING.
  virtual bool initialize(bool create_publisher = true);
  // RuntimeError "Cannot start sensor in SensorStatus.<X> state" unless READY.
  virtual void start();
  // Only acts when RUNNING; waits at most 2.0 s for the publishing thread.
  virtual void stop();
  virtual void shutdown();

  SensorStatus status() const { return _status.load(); }
  const std::shared_ptr<SensorConfig>& config() const { return _config; }
  // A fresh map on each call; derived sensors may extend it.
  virtual nlohmann::ordered_json stats() const;
  bool is_healthy() const;
  nlohmann::ordered_json get_stats() const { return stats(); }

  static constexpr double STOP_WAIT_SECONDS = 2.0;

 protected:
  // Opens and configures the device.
  virtual void _initialize_hardware() = 0;
  // One sample, or an empty std::any when none is available.
  virtual std::any _read_data() = 0;
  // The message bytes of one sample returned by _read_data.
  virtual quilnet::Bytes _serialize_data(const std::any& data) = 0;
  // Releases the device; the default has nothing to release.
  virtual void _cleanup_hardware();
  // Body of the publishing thread; drivers may replace it. Runs while _running is set.
  virtual void _publish_loop();

  // Counts one published message at the current wall-clock time, as every loop does after each
  // publish.
  void _record_publish();

  std::shared_ptr<SensorConfig> _config;
  std::atomic<SensorStatus> _status{SensorStatus::UNINITIALIZED};
  std::shared_ptr<quilnet::Node> _node;
  std::shared_ptr<quilnet::Publisher> _publisher;
  OwnedThread _publish_thread;
  std::atomic<bool> _running{false};
  std::string _robot_name;
  std::atomic<std::int64_t> _publish_count{0};
  std::atomic<std::int64_t> _error_count{0};
  std::atomic<double> _last_publish_time{0.0};  // wall-clock seconds since the Unix epoch

 private:
  // Runs _publish_loop; an exception that ends it is reported and recorded, and moves a running
  // sensor to ERROR.
  void _run_publish_thread();
  std::optional<std::string> _error_message_copy() const;

  mutable std::mutex _error_mutex;
  std::optional<std::string> _error_message;  // guarded by _error_mutex
};

}  // namespace korvane
