/*
 * Checks how the Zenoh configuration file is found and exported. ZenohConfig gives each test a
 * fresh temporary HOME and removes QUILNET_ZENOH_CONFIG, and ScopedEnv restores both afterwards.
 * get_zenoh_config_path takes the variable when it names an existing entry; otherwise it searches
 * below .pellmor/comm/zenoh in HOME. setup_zenoh_config exports the path found, or leaves a
 * variable that is already present as it is.
 */
#include "korvane/utils/zenoh_config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/korvane/utils/scoped_env.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::LogLine;
namespace level = spdlog::level;

// A temporary HOME and no QUILNET_ZENOH_CONFIG, for one test.
class ZenohConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    _env.set("HOME", _home.path().string());
    _env.set("QUILNET_ZENOH_CONFIG", std::nullopt);
  }

  fs::path user_dir() const { return _home / ".pellmor" / "comm" / "zenoh"; }
  fs::path write(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "{}\n";
    return path;
  }
  static std::optional<std::string> variable() {
    const char* value = std::getenv("QUILNET_ZENOH_CONFIG");
    return value ? std::optional<std::string>(value) : std::nullopt;
  }

  // Declared before _env, so the folder exists before SetUp points HOME at it. It is removed only
  // after the variables have been restored.
  testing::TempDir _home{"korvane-zenoh"};
  testing::ScopedEnv _env;
};

TEST_F(ZenohConfig, NothingFoundLeavesTheVariableUnset) {
  LogCapture capture;
  setup_zenoh_config();
  EXPECT_EQ(variable(), std::nullopt);
  EXPECT_EQ(
      capture.lines(),
      (std::vector<LogLine>{
          {level::debug, "No Zenoh config found in default locations - will use QuilNet defaults"},
          {level::debug, "No Zenoh config found, using QuilNet defaults"}}));

  // A folder with no config file inside does not count: the search looks for the file, not for
  // folders.
  fs::create_directories(user_dir() / "empty");
  EXPECT_EQ(get_zenoh_config_path(), std::nullopt);
}

TEST_F(ZenohConfig, UserFileIsExported) {
  const auto file = write(user_dir() / "zenoh_peer_config.json5");
  LogCapture capture;
  setup_zenoh_config();
  EXPECT_EQ(variable(), file.string());
  EXPECT_EQ(capture.lines(),
            (std::vector<LogLine>{{level::info, "Found user Zenoh config: " + file.string()},
                                  {level::info, "Set QUILNET_ZENOH_CONFIG to: " + file.string()}}));

  capture.clear();
  // The second run finds the variable set by the first and only reports it.
  setup_zenoh_config();
  EXPECT_EQ(
      capture.lines(),
      (std::vector<LogLine>{{level::debug, "QUILNET_ZENOH_CONFIG already set: " + file.string()}}));
}

TEST_F(ZenohConfig, DeepFileIsFoundAndTheFolderOwnFileComesFirst) {
  const auto deep = write(user_dir() / "a" / "b" / "c" / "zenoh_peer_config.json5");
  // The search reaches any depth, but a file directly in the user folder wins over a deeper one.
  EXPECT_EQ(get_zenoh_config_path(), deep);
  const auto top = write(user_dir() / "zenoh_peer_config.json5");
  EXPECT_EQ(get_zenoh_config_path(), top);
}

TEST_F(ZenohConfig, VariableNamingAnExistingEntryIsUsed) {
  const auto file = write(_home / "elsewhere.json5");
  _env.set("QUILNET_ZENOH_CONFIG", file.string());
  LogCapture capture;
  EXPECT_EQ(get_zenoh_config_path(), file);
  EXPECT_EQ(capture.lines(),
            (std::vector<LogLine>{
                {level::info, "Using Zenoh config from environment: " + file.string()}}));

  // A folder is accepted too: any existing entry is returned without checking that it is a file.
  _env.set("QUILNET_ZENOH_CONFIG", _home.path().string());
  EXPECT_EQ(get_zenoh_config_path(), _home.path());

  // An empty value is the current folder, which exists.
  _env.set("QUILNET_ZENOH_CONFIG", "");
  EXPECT_EQ(get_zenoh_config_path(), fs::path("."));
}

TEST_F(ZenohConfig, VariableNamingAMissingFileFallsBackToTheUserSearch) {
  const auto missing = (_home / "missing.json5").string();
  // A missing target only warns. The search below HOME then proceeds as if the variable were
  // unset.
  _env.set("QUILNET_ZENOH_CONFIG", missing);
  const auto file = write(user_dir() / "zenoh_peer_config.json5");
  LogCapture capture;
  EXPECT_EQ(get_zenoh_config_path(), file);
  EXPECT_EQ(capture.lines(),
            (std::vector<LogLine>{
                {level::warn, "QUILNET_ZENOH_CONFIG points to non-existent file: " + missing},
                {level::info, "Found user Zenoh config: " + file.string()}}));

  // setup_zenoh_config hands a present value on untouched, even a missing path or an empty one.
  capture.clear();
  setup_zenoh_config();
  EXPECT_EQ(variable(), missing);
  _env.set("QUILNET_ZENOH_CONFIG", "");
  setup_zenoh_config();
  EXPECT_EQ(variable(), "");
  // messages() compares the texts only, without levels.
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"QUILNET_ZENOH_CONFIG already set: " + missing,
                                      "QUILNET_ZENOH_CONFIG already set: "}));
}

}  // namespace
}  // namespace korvane
