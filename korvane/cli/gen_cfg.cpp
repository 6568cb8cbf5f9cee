#include "korvane/cli/gen_cfg.hpp"

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "korvane/config/loader.hpp"
#include "korvane/config/robots.hpp"
#include "korvane/utils/errors.hpp"
#include "korvane/utils/log.hpp"
#include "korvane/utils/os_utils.hpp"
#include "korvane/utils/posix_call.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;

bool is_supported(const std::string& model) {
  return std::find(SUPPORTED_ROBOTS.begin(), SUPPORTED_ROBOTS.end(), model) !=
         SUPPORTED_ROBOTS.end();
}

std::string supported_models() {
  std::string text;
  for (const auto& model : SUPPORTED_ROBOTS) {
    if (!text.empty()) text += ", ";
    text += model;
  }
  return text;
}

fs::path home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  throw RuntimeError("Cannot determine the home folder");
}

[[noreturn]] void raise_file_error(int error, const fs::path& path) {
  const std::string text = "[Errno " + std::to_string(error) + "] " + std::strerror(error) +
                           ": '" + path.string() + "'";
  if (error == ENOENT) throw FileNotFoundError(text);
  throw OSError(text);
}

// Written beside the target and renamed over it, so no reader ever sees half a file.
void write_json_export(const nlohmann::ordered_json& mapping, const fs::path& path) {
  const std::string text = mapping.dump(2);
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string temp =
      (folder / ("." + path.filename().string() + "." + std::to_string(::getpid()) + ".tmp")).string();
  const int fd = retry_eintr(
      [&] { return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
  if (fd < 0) raise_file_error(errno, path);
  try {
    std::size_t done = 0;
    while (done < text.size()) {
      const auto n = retry_eintr([&] { return ::write(fd, text.data() + done, text.size() - done); });
      if (n < 0) raise_file_error(errno, path);
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) raise_file_error(errno, path);
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    raise_file_error(error, path);
  }
}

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
  const std::string model = !robot.empty() ? robot : get_robot_model_or_default("tovi-1");
  log::info("Using robot model: {}", model);
  if (!is_supported(model)) {
    log::error("Unsupported robot model: {}", model);
    log::info("Supported models: {}", supported_models());
    throw SystemExit{1};
  }
  const auto config = get_robot_config(model);
  const bool yaml = format == "yaml";
  fs::path path;
  if (!output.empty()) {
    path = output;
  } else {
    const fs::path folder = home_folder() / ".pellmor" / "sensors";
    fs::create_directories(folder);
    path = folder / (model + "_config." + (yaml ? "yaml" : "json"));
  }
  if (yaml) {
    save_yaml_config(config, path);
  } else {
    write_json_export(config.to_dict(), path);
  }
  log_usage(path.string());
}

CLI::App* add_gen_cfg_command(CLI::App& app, GenCfg& record) {
  auto* command = app.add_subcommand(
      "gen-cfg",
      "Write a robot model's preset sensor configuration to a file, to edit and use with\n"
      "`korvane launch --config`.");
  command->add_option("--robot", record.robot,
                      "Robot model (default: $ROBOT_MODEL, else derived from $ROBOT_NAME,\n"
                      "else tovi-1)")
      ->type_name("MODEL");
  command->add_option("--output", record.output,
                      "File to write (default: ~/.pellmor/sensors/<model>_config.<yaml|json>)")
      ->type_name("PATH");
  command->add_option("--format", record.format,
                      "\"yaml\" writes a sensor configuration file; any other value the JSON\n"
                      "export, which keeps the _target_ class paths")
      ->type_name("FORMAT")
      ->capture_default_str();
  return command;
}

}  // namespace korvane
