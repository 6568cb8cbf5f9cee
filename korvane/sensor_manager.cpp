/*
 * Runs the sensors of one robot configuration, either each in its own child process or as objects
 * in this process, as chosen at construction. start prepares the bus (Zenoh configuration and a
 * router), then, for each enabled slot, builds a launch record and either spawns a SensorProcess
 * or instantiates, initializes and starts the sensor. A failing slot is logged, and the later
 * slots still start. shutdown, which the destructor also runs, stops whichever list the mode
 * filled and clears it, and _running keeps both start and shutdown from repeating.
 */
#include "korvane/sensor_manager.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "korvane/config/robots.hpp"
#include "korvane/core/base.hpp"
#include "korvane/sensor_factory.hpp"
#include "korvane/sensor_process.hpp"
#include "korvane/utils/errors.hpp"
#include "korvane/utils/log.hpp"
#include "korvane/utils/os_utils.hpp"
#include "korvane/utils/text.hpp"
#include "korvane/utils/zenoh_config.hpp"
#include "quilnet/router.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Shutdown budget: SIGTERM first, then up to 5 s of polling every 100 ms, then for each child
// still alive a kill followed by at most 1 s of join.
constexpr auto TERM_WAIT = 5.0s;
constexpr auto TERM_POLL = 100ms;
constexpr auto KILL_WAIT = 1.0s;

// With no model in the environment the model is "tovi-1". An unsupported model also falls back to
// the tovi-1 preset, with a warning.
RobotSensorsConfig preset_from_environment() {
  const auto model = get_robot_model_or_default("tovi-1");
  if (is_supported_robot(model)) {
    log::info("Auto-loading configuration for robot model: {}", model);
    return get_robot_config(model);
  }
  log::warning("Unknown robot model: {}, using default tovi-1 config", model);
  return get_robot_config("tovi-1");
}

}  // namespace

SensorManager::SensorManager(std::optional<RobotSensorsConfig> config, bool use_multiprocess)
    : config(config ? std::move(*config) : preset_from_environment()),
      use_multiprocess(use_multiprocess) {}

SensorManager::~SensorManager() {
  try {
    shutdown();
  } catch (const std::exception& error) {
    log::error("Error during cleanup: {}", error.what());
  }
}

LaunchRecord SensorManager::_prepare_sensor_config(const std::string& sensor_name,
                                                   const SensorGroupConfig& sensor_config) {
  return build_launch_record(sensor_name, sensor_config);
}

void SensorManager::start() {
  if (_running) {
    log::warning("Sensor manager already running");
    return;
  }
  // Set before any sensor starts, so a second start returns early, and shutdown still runs even
  // when no sensor is enabled or every start failed.
  _running = true;
  log::info("Starting sensor manager in {} mode",
            use_multiprocess ? "multi-process" : "single-process");
  setup_zenoh_config();
  // Sensor processes only connect: the bus must be served before the first of them starts.
  if (!_router) _router = quilnet::ensure_router(quilnet::Config::from_environment());

  const auto names = config.get_enabled_sensors();
  if (names.empty()) {
    log::warning("No sensors enabled");
    return;
  }
  log::info("Enabled sensors: {}", join(names, ", "));
  for (const auto& name : names) {
    const SensorGroupConfig* group = config.find_group(name);
    // A name that has no group is skipped without a log.
    if (!group) continue;
    try {
      _start_sensor(name, *group);
    } catch (const std::exception& error) {
      log::error("Failed to start sensor {}: {}", name, error.what());
      // Exceptions from record building, spawning or construction end up here. A sensor whose
      // initialize returns false is logged inside _start_sensor instead.
      print_exception("Traceback (sensor manager):", std::current_exception());
    }
  }
  if (use_multiprocess) _monitor_processes();
  log::info("Sensor startup complete");
}

void SensorManager::_start_sensor(const std::string& name, const SensorGroupConfig& group) {
  const auto record = _prepare_sensor_config(name, group);
  if (use_multiprocess) {
    auto process = std::make_unique<SensorProcess>(name, record);
    process->start();
    // The process is kept once it is spawned; whether the child then succeeds shows only through
    // is_alive.
    processes.emplace_back(name, std::move(process));
    return;
  }
  auto sensor = instantiate_sensor(record);
  // A sensor that fails to initialize is neither started nor kept, so it is absent from
  // get_sensor_status.
  if (sensor->initialize()) {
    sensor->start();
    sensors.emplace_back(name, std::move(sensor));
    log::info("Started sensor: {}", name);
  } else {
    log::error("Failed to initialize sensor: {}", name);
  }
}

void SensorManager::shutdown() {
  if (!_running) return;
  log::info("Shutting down sensor manager");
  _running = false;
  if (use_multiprocess) {
    _shutdown_processes();
  } else {
    _shutdown_sensors();
  }
  log::info("Sensor manager shutdown complete");
}

void SensorManager::_shutdown_processes() {
  for (auto& [name, process] : processes) {
    // Every child gets SIGTERM before any waiting, so they end in parallel and the single wait
    // below covers all of them rather than 5 s each.
    if (process->is_alive()) {
      log::debug("Sending SIGTERM to {}", name);
      process->terminate();
    }
  }
  const auto any_alive = [this] {
    return std::any_of(processes.begin(), processes.end(),
                       [](auto& entry) { return entry.second->is_alive(); });
  };
  const auto begin = Clock::now();
  while (Clock::now() - begin < TERM_WAIT && any_alive()) std::this_thread::sleep_for(TERM_POLL);
  for (auto& [name, process] : processes) {
    if (process->is_alive()) {
      log::warning("Force killing process {}", name);
      process->kill();
      // The join is bounded so that shutdown's total time stays bounded even when a killed child
      // is not reaped yet.
      process->process.join(KILL_WAIT);
    }
  }
  processes.clear();
}

void SensorManager::_shutdown_sensors() {
  for (auto& [name, sensor] : sensors) {
    // Each stop is guarded on its own, so one sensor that throws does not keep the later ones
    // running.
    try {
      sensor->stop();
      log::info("Stopped sensor: {}", name);
    } catch (const std::exception& error) {
      log::error("Error stopping sensor {}: {}", name, error.what());
    }
  }
  sensors.clear();
}

SensorStatusMap SensorManager::get_sensor_status() {
  SensorStatusMap status;
  if (use_multiprocess) {
    // Only processes that were spawned appear here; slots whose start failed are absent.
    for (auto& [name, process] : processes) status.emplace_back(name, process->is_alive());
  } else {
    // A sensor whose publishing thread died is not alive, whatever it was.
    for (auto& [name, sensor] : sensors) status.emplace_back(name, sensor->is_healthy());
  }
  return status;
}

}  // namespace korvane
