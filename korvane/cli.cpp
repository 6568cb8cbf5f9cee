#include "korvane/cli.hpp"

#include <signal.h>
#include <CLI/CLI.hpp>

#include "korvane/cli/gen_cfg.hpp"
#include "korvane/cli/launch.hpp"
#include "korvane/signal_events.hpp"
#include "korvane/utils/errors.hpp"

namespace korvane {

int main(int argc, char** argv) {
  // Until a subcommand takes them over, SIGINT and SIGTERM keep their default actions: an
  // interrupt ends the program at once, whatever it is doing.
  signal_events::unblock({SIGINT, SIGTERM});

  CLI::App app{
      "korvane: the sensor service of a mobile robot.\n"
      "Starts the robot's sensors and publishes their data on the robot's message bus."};
  app.name("korvane");
  app.require_subcommand(1);
  Launch launch;
  GenCfg gen_cfg;
  CLI::App* launch_command = add_launch_command(app, launch);
  CLI::App* gen_cfg_command = add_gen_cfg_command(app, gen_cfg);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error);
  }

  try {
    if (launch_command->parsed()) launch.execute();
    if (gen_cfg_command->parsed()) gen_cfg.execute();
    return 0;
  } catch (const SystemExit& exit) {
    return exit.code;
  } catch (...) {
    print_exception("Traceback (korvane):", std::current_exception());
    return 1;
  }
}

}  // namespace korvane
