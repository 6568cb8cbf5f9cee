#pragma once
// The sensor process: one sensor in a fresh child process of its own.
//
// SensorProcess wraps the child process handle of one sensor process. It is made with the slot
// name that labels the process and the sensor launch record that the child receives; `start`
// spawns korvane-sensor (see sensor_executable.hpp), which runs run_sensor_from_config on the
// record. A child that ends without having been asked to (by `terminate`, `kill` or `stop`) is
// reported at error level as soon as it is reaped. Destruction leaves a running child alone (the
// manager ends it). For one thread at a time.

#include <atomic>
#include <memory>
#include <string>

#include "korvane/child_process.hpp"
#include "korvane/launch_record.hpp"

namespace korvane {

class SensorProcess {
 public:
  // Encodes the record for the child; starts nothing.
  SensorProcess(std::string name, const LaunchRecord& record);

  // Starts the child, then logs "Started sensor process: <name> (PID: <pid>)".
  void start();
  bool is_alive() { return process.is_alive(); }
  // SIGTERM, SIGKILL: the end that follows is an asked-for one and is not reported.
  void terminate();
  void kill();
  // SIGTERM and at most 5 s of waiting, then SIGKILL and a wait without bound.
  void stop();

  std::string name;
  ChildProcess process;

 private:
  // Shared with the reaper thread, which may report the end after this object is gone.
  std::shared_ptr<std::atomic<bool>> _stop_requested = std::make_shared<std::atomic<bool>>(false);
};

// The entry of a sensor process: builds the sensor that `sensor_config` names, initializes and
// starts it, and idles until SIGINT or SIGTERM. Never returns: it ends with SystemExit, status 0
// after a signal, 1 after a failure (or a sensor whose publishing thread died). Runs on the main
// flow of a process whose signal events are installed.
[[noreturn]] void run_sensor_from_config(const LaunchRecord& sensor_config);

// The main of korvane-sensor: argv is the program, the slot name and the launcher's process id;
// the launch record arrives on ChildProcess::input_fd. Returns the exit status.
int sensor_process_main(int argc, char** argv);

}  // namespace korvane
