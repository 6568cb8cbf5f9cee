/*
 * Runs the sensor launch. `execute` resolves the model and installs SIGINT as an event;
 * `run_launch` then loads the configuration, applies the --sensor selection and then the --set
 * overrides, builds the SensorManager and registers an exit-time clean-up. It next adds SIGTERM,
 * starts the sensors and idles, checking for signals each second. Before the start,
 * `interrupt_point` turns a pending SIGINT into KeyboardInterrupt; from the start on, any signal
 * reaches `signal_handler`, which shuts down and raises SystemExit 0. `execute` maps each ending
 * to an outcome after `final_step` shuts down any manager that is left.
 */
#include "korvane/cli/launch.hpp"

#include <signal.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "korvane/config/loader.hpp"
#include "korvane/config/robots.hpp"
#include "korvane/sensor_manager.hpp"
#include "korvane/signal_events.hpp"
#include "korvane/utils/errors.hpp"
#include "korvane/utils/log.hpp"
#include "korvane/utils/os_utils.hpp"
#include "korvane/utils/text.hpp"
#include "korvane/utils/zenoh_config.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;

// The launch's manager; only the main flow touches it.
std::unique_ptr<SensorManager> _sensor_manager;

// Called from the main flow after signal_events reports a signal, so logging and throwing are
// allowed here. A successful cleanup resets the manager, leaving final_step nothing to do.
[[noreturn]] void signal_handler(int) {
  log::info("\nReceived interrupt signal, shutting down sensors...");
  cleanup_manager();
  throw SystemExit{0};
}

// Before the handler takes over, an interrupt ends the launch as an interrupt from the terminal.
void interrupt_point() {
  if (signal_events::take_pending()) throw KeyboardInterrupt{};
}

// Runs from atexit, where nothing may escape, so every error is printed instead of being raised.
void cleanup_at_exit() {
  try {
    cleanup_manager();
  } catch (...) {
    print_exception("Traceback (exit-time clean-up):", std::current_exception());
  }
}

bool is_sensor_slot_name(const std::string& name) {
  // A default configuration is only used to list the slot names; a name matches by exact text.
  static const RobotSensorsConfig empty;
  bool found = false;
  for_each_sensor_slot(empty,
                       [&](std::string_view slot, const auto&) { found = found || slot == name; });
  return found;
}

void apply_selection(RobotSensorsConfig& config, const std::vector<std::string>& selection) {
  if (selection.empty()) return;
  const auto has = [&](const char* name) {
    return std::find(selection.begin(), selection.end(), name) != selection.end();
  };
  // "all" wins over every other name, so `--sensor lidar --sensor all` enables all sensors;
  // "base_camera" wins next.
  if (has("all")) {
    log::info("Enabling all sensors");
    config.enable_all_sensors();
    return;
  }
  if (has("base_camera")) {
    log::info("Enabling all base cameras");
    config.enable_base_cameras();
    return;
  }
  config.disable_all_sensors();
  for (const auto& name : selection) {
    // A typo would otherwise start nothing without a word.
    if (!is_sensor_slot_name(name)) log::warning("Unknown sensor: {}", name);
    // An unknown name is still passed on after the warning.
    config.enable_sensor(name);
    log::info("Enabled sensor: {}", name);
  }
}

// Steps from loading the configuration to idling; ends only by an exception.
[[noreturn]] void run_launch(const Launch& launch, const std::string& robot_model) {
  interrupt_point();
  std::optional<std::filesystem::path> config_file;
  if (!launch.config.empty()) {
    config_file = launch.config;
    log::info("Loading configuration from: {}", launch.config);
  } else {
    config_file = find_config_file();
    if (config_file) log::info("Found configuration file: {}", config_file->string());
  }
  // A found or given file alone decides, so the robot model is passed only when there is no file.
  auto config = load_config(config_file ? std::nullopt : std::optional<std::string>(robot_model),
                            config_file);
  interrupt_point();
  apply_selection(config, launch.sensor);
  if (!launch.set.empty()) config = apply_overrides(config, launch.set);
  interrupt_point();

  // The flag is inverted: the manager gets true unless --single-process was given.
  _sensor_manager = std::make_unique<SensorManager>(std::move(config), !launch.single_process);
  // Static, so the clean-up is registered at most once per process; a failed registration is
  // ignored.
  static const bool registered = std::atexit(cleanup_at_exit) == 0;
  (void)registered;
  interrupt_point();

  // From here on SIGINT and SIGTERM run signal_handler at the next safe point.
  signal_events::install({SIGTERM});
  _sensor_manager->start();
  // A signal that arrived while the sensors were starting is handled before idling begins.
  if (int signo = signal_events::take_pending()) signal_handler(signo);
  log::info("Sensors running. Press Ctrl+C to exit.");
  for (;;) {
    // A nonzero signal number ends the idling through signal_handler; otherwise the loop waits
    // again.
    if (int signo = signal_events::wait_for(1s)) signal_handler(signo);
  }
}

void final_step() {
  if (_sensor_manager) _sensor_manager->shutdown();
}

}  // namespace

// On a failed shutdown the manager is kept, so a later call retries; after a success the manager
// is reset and later calls return at once.
void cleanup_manager() {
  if (!_sensor_manager) return;
  try {
    _sensor_manager->shutdown();
  } catch (const std::exception& error) {
    log::error("Error during cleanup: {}", error.what());
    return;
  }
  _sensor_manager.reset();
}

void Launch::execute() {
  setup_zenoh_config();
  const std::string model = !robot.empty() ? robot : get_robot_model_or_default("tovi-1");
  // With --config given, the file decides the sensors, so the model is not checked.
  if (config.empty() && !is_supported_robot(model)) {
    log::error("Unsupported robot model: {}", model);
    log::info("Supported models: {}", join(SUPPORTED_ROBOTS, ", "));
    throw SystemExit{1};
  }
  // Ctrl+C ends the steps before the handler as an interrupt from the terminal; SIGTERM, without
  // a handler there, ends the process at once, as it would any program.
  signal_events::install({SIGINT});
  try {
    run_launch(*this, model);
  } catch (const KeyboardInterrupt&) {
    log::info("Keyboard interrupt received");
    final_step();
    return;
  } catch (const SystemExit&) {
    final_step();
    throw;
  } catch (const std::exception& error) {
    // Any other standard error is logged and becomes exit status 1 after the shutdown.
    log::error("Failed to launch sensors: {}", error.what());
    final_step();
    throw SystemExit{1};
  }
}

CLI::App* add_launch_command(CLI::App& app, Launch& record) {
  auto* command = app.add_subcommand(
      "launch",
      "Start the robot's sensors and publish their data until SIGINT or SIGTERM.\n"
      "Sensors come from --config, else the first of $KORVANE_CONFIG, ./korvane.yaml,\n"
      "./config.yaml, ~/.pellmor/sensors/config.yaml, /etc/pellmor/sensors/config.yaml,\n"
      "else the robot model's preset (which enables no sensor).");
  command
      ->add_option("--sensor", record.sensor,
                   "Enable only this sensor slot (repeat for several); \"all\" enables every\n"
                   "configured sensor, \"base_camera\" the four base cameras")
      ->allow_extra_args(false)
      ->type_name("NAME");
  command
      ->add_option("--robot", record.robot,
                   "Robot model (default: $ROBOT_MODEL, else derived from $ROBOT_NAME,\n"
                   "else tovi-1)")
      ->type_name("MODEL");
  command
      ->add_option("--set", record.set,
                   "Override one setting after the selection (repeatable),\n"
                   "e.g. --set lidar.serial_port=/dev/ttyUSB0")
      ->allow_extra_args(false)
      ->type_name("KEY=VALUE");
  command->add_option("--config", record.config, "Sensor configuration file (YAML)")
      ->type_name("PATH");
  command->add_flag("--single-process", record.single_process,
                    "Run every sensor inside this process instead of one process each");
  return command;
}

}  // namespace korvane
