#pragma once
// `korvane launch`: runs the robot's sensors until SIGINT or SIGTERM.
//
// The Launch record holds one command line's options; `execute` sets up the bus configuration,
// resolves the robot model, builds the configuration (file or preset, sensor selection,
// overrides), starts one SensorManager and idles on the main flow until a signal, then shuts it
// down. The manager is module state, cleared by cleanup_manager, which also runs at process exit.
// Main flow only.

#include <string>
#include <vector>

namespace CLI {
class App;
}  // namespace CLI

namespace korvane {

struct Launch {
  // Absent and empty mean the same for every option, so empty stands for absent.
  std::vector<std::string> sensor;
  std::string robot;
  std::vector<std::string> set;
  std::string config;
  bool single_process = false;

  // Returns only after an interrupt that came before the signal handling took over; every other
  // way out is SystemExit or an unhandled error.
  void execute();
};

// Adds the "launch" subcommand, filling `record`.
CLI::App* add_launch_command(CLI::App& app, Launch& record);

// Shuts the launch's manager down and forgets it; "Error during cleanup: " when that fails.
void cleanup_manager();

}  // namespace korvane
