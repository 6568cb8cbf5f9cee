// `korvane gen-cfg`: the preset written as YAML or as the JSON export, run as the real program
// under a temporary HOME.

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "../process_fixture.hpp"

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What one run left behind: the status that wait_exit gave back within its deadline, and the text
// of that run's own log file.
struct ProgramRun {
  std::optional<int> status;
  std::string log;
};

// Each test gets a fresh temporary HOME, so whatever gen-cfg writes by default lands under it and
// is removed with it; `_runs` numbers the log files of the runs made within one test.
class GenCfgTest : public ::testing::Test {
 protected:
  // Prepends the program and its subcommand to `args`. Because of try_emplace, HOME, ROBOT_MODEL
  // and ROBOT_NAME are filled in only when the caller's map lacks them, so a test that passes its
  // own ROBOT_MODEL keeps it.
  ProgramRun run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                 std::optional<int> pending_signal = std::nullopt) {
    args.insert(args.begin(), {KORVANE_PROGRAM, "gen-cfg"});
    env.try_emplace("HOME", _home.path().string());
    env.try_emplace("ROBOT_MODEL", "");
    env.try_emplace("ROBOT_NAME", "");
    // The counter yields run0.log, run1.log and so on, so the tests that loop over several runs
    // never read an earlier run's log.
    const auto log_file = _home.path() / ("run" + std::to_string(_runs++) + ".log");
    TestProcess program(
        args, TestProcess::Options().set_env(env).set_log_file(log_file).set_pending_signal(
                  pending_signal));
    // A bounded wait, so that a hung program fails the test instead of stalling the suite.
    const auto status = program.wait_exit(30s);
    return {status, program.log()};
  }

  // The messages of the log, without time, level and label.
  static std::vector<std::string> messages(const std::string& log) {
    // A line opens a new message when it begins with "20" and holds "] "; everything after the
    // first "] " is kept. Any other line is appended to the previous message, and lines that come
    // before the first message are dropped.
    std::vector<std::string> lines;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
      const auto label = line.find("] ");
      if (line.starts_with("20") && label != std::string::npos) {
        lines.push_back(line.substr(label + 2));
      } else if (!lines.empty()) {
        // An empty message followed by the line "Example usage:" therefore becomes the single
        // entry "\nExample usage:", as the expected tail below shows.
        lines.back() += "\n" + line;  // a message that holds a line break
      }
    }
    return lines;
  }

  // Where gen-cfg writes when no --output is given, inside the temporary HOME.
  fs::path default_folder() const { return _home.path() / ".pellmor" / "sensors"; }

  TempDir _home;
  int _runs = 0;
};

TEST_F(GenCfgTest, DefaultWritesTheYamlPresetUnderHomeAndTellsHowToUseIt) {
  const auto result = run({});
  ASSERT_EQ(result.status, 0) << result.log;
  const auto path = (default_folder() / "tovi-1_config.yaml").string();
  ASSERT_TRUE(fs::exists(path));
  EXPECT_TRUE(read_file(path).starts_with("left_wrist_camera:\n"));
  // "_target_" keys belong only to the JSON export, so the YAML form must not contain one.
  EXPECT_EQ(read_file(path).find("_target_"), std::string::npos);

  auto lines = messages(result.log);
  // The search starts at the model line, so log lines before it do not matter. The saved-path
  // search starts there too, so the tail is compared from the first save message onward.
  const auto first = std::find(lines.begin(), lines.end(), "Using robot model: tovi-1");
  ASSERT_NE(first, lines.end()) << result.log;
  const auto saved = std::find(first, lines.end(), "Configuration saved to: " + path);
  ASSERT_NE(saved, lines.end()) << result.log;
  const std::vector<std::string> tail(saved, lines.end());
  // The save message is expected twice in a row. Entries of two spaces are message lines that hold
  // only that indentation.
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "Configuration saved to: " + path,
                      "Configuration saved to: " + path,
                      "Use with: korvane launch --config " + path,
                      "\nExample usage:",
                      "  # Use this config file",
                      "  korvane launch --config " + path,
                      "  ",
                      "  # Override specific settings",
                      "  korvane launch --config " + path + " --set head_camera.fps=60",
                      "  ",
                      "  # Enable specific sensors only",
                      "  korvane launch --config " + path + " --sensor head_camera --sensor lidar",
                  }));
}

TEST_F(GenCfgTest, AnyFormatButYamlWritesTheJsonExportWithItsClassPaths) {
  // "YAML" in capitals is not "yaml", so it takes the export path just as "json" does.
  for (const char* format : {"json", "YAML"}) {
    const auto result = run({"--format", format});
    ASSERT_EQ(result.status, 0) << result.log;
    const auto path = default_folder() / "tovi-1_config.json";
    ASSERT_TRUE(fs::exists(path)) << format;
    const auto text = read_file(path);
    // The exact prefix fixes the indentation of two spaces and requires "_target_" as the first
    // key of the first slot.
    EXPECT_TRUE(text.starts_with("{\n  \"left_wrist_camera\": {\n    \"_target_\": ")) << text;
    // ordered_json keeps the keys in file order, so `keys` reflects the order in which they were
    // written.
    const auto exported = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : exported.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"left_wrist_camera", "right_wrist_camera",
                                              "base_front_camera", "base_back_camera",
                                              "base_left_camera", "base_right_camera",
                                              "head_camera", "lidar", "robot_model"}));
    EXPECT_EQ(exported["lidar"]["_target_"], "korvane.sensors.lidar.rplidar.RPLidarSensor");
    EXPECT_EQ(exported["base_front_camera"]["_target_"], "korvane.sensors.cameras.rgb.RGBCamera");
    EXPECT_EQ(exported["lidar"].begin().key(), "_target_");
    EXPECT_EQ(std::next(exported["lidar"].begin()).key(), "enable");
    for (const auto& [slot, group] : exported.items()) {
      // The is_object test skips robot_model, which is not a group.
      if (group.is_object()) {
        EXPECT_EQ(group["enable"], false) << slot;
      }
    }
    // Nothing is left beside the export.
    EXPECT_EQ(std::distance(fs::directory_iterator(default_folder()), fs::directory_iterator()), 1);
    // Removing the file keeps the next iteration's count of entries at one.
    fs::remove(path);
  }
}

TEST_F(GenCfgTest, FormatAloneDecidesWhatAnOutputPathHolds) {
  // A .json name without --format still receives YAML, and the default folder is never created.
  const auto path = _home.path() / "robot.json";
  const auto result = run({"--output", path.string()});
  ASSERT_EQ(result.status, 0) << result.log;
  EXPECT_TRUE(read_file(path).starts_with("left_wrist_camera:\n"));
  EXPECT_FALSE(fs::exists(default_folder()));
}

TEST_F(GenCfgTest, JsonExportIntoAMissingFolderFailsAndWritesNothing) {
  const auto path = _home.path() / "missing" / "robot.json";
  const auto result = run({"--format", "json", "--output", path.string()});
  EXPECT_EQ(result.status, 1) << result.log;
  EXPECT_NE(result.log.find("FileNotFoundError: "), std::string::npos) << result.log;
  // The missing parent is not created on the way.
  EXPECT_FALSE(fs::exists(path.parent_path()));
  EXPECT_EQ(result.log.find("Use with:"), std::string::npos);
}

TEST_F(GenCfgTest, UnsupportedModelEndsWithStatusOneBeforeWritingAnything) {
  // The unsupported model is named once by flag and once through the environment; both cases must
  // end the same way.
  for (const auto& [args, env] :
       std::vector<std::pair<std::vector<std::string>, std::map<std::string, std::string>>>{
           {{"--robot", "tovi-9"}, {}}, {{}, {{"ROBOT_MODEL", "tovi-9"}}}}) {
    const auto result = run(args, env);
    EXPECT_EQ(result.status, 1) << result.log;
    const auto lines = messages(result.log);
    const auto used = std::find(lines.begin(), lines.end(), "Using robot model: tovi-9");
    ASSERT_NE(used, lines.end()) << result.log;
    EXPECT_EQ(
        std::vector<std::string>(used, lines.end()),
        (std::vector<std::string>{"Using robot model: tovi-9", "Unsupported robot model: tovi-9",
                                  "Supported models: tovi-1"}));
    // The folder under HOME is never made, so nothing was written before the refusal.
    EXPECT_FALSE(fs::exists(_home.path() / ".pellmor"));
  }
}

// The parameter is the number of the signal left pending for the run.
class GenCfgSignalTest : public GenCfgTest, public ::testing::WithParamInterface<int> {};

// The export installs no handler: an interrupt ends it as it ends any program, and the atomic
// write leaves no partial file behind.
TEST_P(GenCfgSignalTest, SignalEndsTheExportAsThatSignalDoes) {
  const auto result = run({}, {}, GetParam());
  // A program ended by a signal reports 128 plus its number: 130 for SIGINT (2), 143 for SIGTERM
  // (15).
  EXPECT_EQ(result.status, 128 + GetParam()) << result.log;
  EXPECT_FALSE(fs::exists(default_folder() / "tovi-1_config.yaml"));
}

// Names the instances after their signals instead of their indices.
INSTANTIATE_TEST_SUITE_P(Signals, GenCfgSignalTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           return info.param == SIGINT ? "SIGINT" : "SIGTERM";
                         });

}  // namespace
}  // namespace korvane::testing
