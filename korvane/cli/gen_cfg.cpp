/*
 * Writes a robot model's preset sensor configuration to a file. `execute` resolves the model and
 * stops with exit status 1 when it is unsupported, listing the supported models. It then fetches
 * the preset, picks the output path and writes either YAML through save_yaml_config or a JSON dump
 * through replace_file, before logging how to use the file. `add_gen_cfg_command` only binds the
 * three options to the GenCfg record that `execute` reads.
 */
#include "korvane/cli/gen_cfg.hpp"

#include <CLI/CLI.hpp>

#include <filesystem>

#include "korvane/config/loader.hpp"
#include "korvane/config/robots.hpp"
#include "korvane/utils/errors.hpp"
#include "korvane/utils/files.hpp"
#include "korvane/utils/log.hpp"
#include "korvane/utils/os_utils.hpp"
#include "korvane/utils/text.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;

void log_usage(const std::string& path) {
  log::info("Configuration saved to: {}", path);
  log::info("Use with: korvane launch --config {}", path);
  log::info("\nExample usage:");
  log::info("  # Use this config file");
  log::info("  korvane launch --config {}", path);
  log::info("  ");
  log::info("  # Override specific settings");
  log::info("  korvane launch --config {} --set head_camera.fps=60", path);
  log::info("  ");
  log::info("  # Enable specific sensors only");
  log::info("  korvane launch --config {} --sensor head_camera --sensor lidar", path);
}

}  // namespace

void GenCfg::execute() {
  // An empty --robot defers to get_robot_model_or_default, with "tovi-1" as its fallback.
  const std::string model = !robot.empty() ? robot : get_robot_model_or_default("tovi-1");
  log::info("Using robot model: {}", model);
  if (!is_supported_robot(model)) {
    log::error("Unsupported robot model: {}", model);
    log::info("Supported models: {}", join(SUPPORTED_ROBOTS, ", "));
    throw SystemExit{1};
  }
  const auto config = get_robot_config(model);
  // Only the exact text "yaml" selects YAML; "yml", "json" or any other value writes JSON.
  const bool yaml = format == "yaml";
  fs::path path;
  if (!output.empty()) {
    // An explicit --output is used as given; its folder is not created, unlike the default one.
    path = output;
  } else {
    const fs::path folder = home_folder() / ".pellmor" / "sensors";
    fs::create_directories(folder);
    // For example, model tovi-1 in YAML goes to <home>/.pellmor/sensors/tovi-1_config.yaml.
    path = folder / (model + "_config." + (yaml ? "yaml" : "json"));
  }
  if (yaml) {
    save_yaml_config(config, path);
  } else {
    // The JSON export is dumped with an indent of 2.
    replace_file(path, config.to_dict().dump(2));
  }
  // Logged only after the write returned; a failing write throws before any usage is printed.
  log_usage(path.string());
}

CLI::App* add_gen_cfg_command(CLI::App& app, GenCfg& record) {
  auto* command = app.add_subcommand(
      "gen-cfg",
      "Write a robot model's preset sensor configuration to a file, to edit and use with\n"
      "`korvane launch --config`.");
  command
      ->add_option("--robot", record.robot,
                   "Robot model (default: $ROBOT_MODEL, else derived from $ROBOT_NAME,\n"
                   "else tovi-1)")
      ->type_name("MODEL");
  command
      ->add_option("--output", record.output,
                   "File to write (default: ~/.pellmor/sensors/<model>_config.<yaml|json>)")
      ->type_name("PATH");
  command
      ->add_option("--format", record.format,
                   "\"yaml\" writes a sensor configuration file; any other value the JSON\n"
                   "export, which keeps the _target_ class paths")
      ->type_name("FORMAT")
      ->capture_default_str();
  return command;
}

}  // namespace korvane
