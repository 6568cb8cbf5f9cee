#pragma once
// `korvane gen-cfg`: writes a robot model's preset configuration as a sensor configuration file
// (YAML) or as a JSON configuration export, then tells how to use it. Touches no hardware, no bus
// and no sensor process. Main flow only.

#include <string>

namespace CLI {
class App;
}  // namespace CLI

namespace korvane {

struct GenCfg {
  // Empty stands for absent: both mean the default.
  std::string robot;
  std::string output;
  std::string format = "yaml";

  // SystemExit 1 for an unsupported model; any other failure is raised.
  void execute();
};

// Adds the "gen-cfg" subcommand, filling `record`.
CLI::App* add_gen_cfg_command(CLI::App& app, GenCfg& record);

}  // namespace korvane
