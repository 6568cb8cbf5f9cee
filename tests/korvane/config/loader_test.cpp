/*
 * Tests the loader. load_config lays a preset or the default, then a YAML file, then an override
 * mapping, each over the one before. load_yaml_config reads one file and refuses anything that is
 * not a regular file. save_yaml_config writes a record that loads back equal. The search list and
 * find_config_file depend on the current folder, HOME and KORVANE_CONFIG. apply_overrides parses
 * key=value texts one by one. The fixture gives each test a temp folder and restores the current
 * folder and environment afterwards, since several tests change them.
 */
#include "korvane/config/loader.hpp"

#include "korvane/config/robots.hpp"
#include "korvane/utils/errors.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing::LogLine;

// A fresh folder per test, removed afterwards. Tests run as processes of their own, so a test may
// change its environment and current folder; the fixture restores both all the same.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _previous_folder = fs::current_path();
    // Only variables set when the test starts are saved; TearDown unsets KORVANE_CONFIG before
    // putting the saved values back.
    for (const char* name : {"HOME", "KORVANE_CONFIG"}) {
      if (const char* value = std::getenv(name)) _saved_environment.emplace_back(name, value);
    }
  }
  void TearDown() override {
    // TearDown runs before the members are destroyed, so the current folder leaves the temp folder
    // before that folder is removed.
    fs::current_path(_previous_folder);
    ::unsetenv("KORVANE_CONFIG");
    for (const auto& [name, value] : _saved_environment) ::setenv(name.c_str(), value.c_str(), 1);
  }

  fs::path write(const fs::path& relative, const std::string& text) {
    return _folder.write(relative, text);
  }
  static std::string read(const fs::path& path) {
    std::ostringstream text;
    // Streams the whole file buffer into one string.
    text << std::ifstream(path).rdbuf();
    return text.str();
  }

  testing::TempDir _folder{"korvane-config"};

 private:
  fs::path _previous_folder;
  std::vector<std::pair<std::string, std::string>> _saved_environment;
};

TEST_F(LoaderTest, LoadConfigLaysFileAndOverridesOverTheBase) {
  EXPECT_EQ(load_config(), get_default_config());
  // No preset and an empty preset name both give the default; an unknown name gives ValueError.
  EXPECT_EQ(load_config(""), get_default_config());
  EXPECT_THROW(load_config("tovi-9"), ValueError);

  const auto preset = load_config("tovi-1");
  EXPECT_EQ(preset.robot_model, "tovi-1");
  EXPECT_TRUE(preset.lidar && preset.head_camera && preset.base_front_camera);

  const auto file = write("lidar.yaml",
                          "robot_model: tovi-1\nlidar:\n  name: front_lidar\n  topic: scan\n"
                          "  udp_ip: 10.0.0.9\n  rate: 5\n  enable: yes\n");
  const auto config = load_config(std::nullopt, file);
  Lidar2DGroupConfig lidar;
  lidar.name = "front_lidar";
  lidar.topic = "scan";
  lidar.udp_ip = "10.0.0.9";
  lidar.rate = 5.0;
  lidar.enable = true;
  RobotSensorsConfig expected;
  expected.robot_model = "tovi-1";
  expected.lidar = lidar;
  EXPECT_EQ(config, expected);

  // The override mapping comes last and wins.
  const auto overridden = load_config(
      std::nullopt, file, json::parse(R"({"lidar": {"rate": 7.5}, "head_camera": {}})"));
  expected.lidar->rate = 7.5;
  expected.head_camera.emplace();
  EXPECT_EQ(overridden, expected);

  // Over the preset, a file changes only what it names.
  const auto over_preset =
      load_config("tovi-1", write("enable.yaml", "head_camera:\n  enable: true\n"));
  EXPECT_EQ(over_preset.get_enabled_sensors(), std::vector<std::string>{"head_camera"});
  EXPECT_EQ(over_preset.head_camera->name, "head_camera");
  // Fields the file does not name survive from the preset, such as the group's name and its set
  // left_rtc_port.
  EXPECT_TRUE(over_preset.head_camera->left_rtc_port.has_value());
}

TEST_F(LoaderTest, LoadYamlConfigReportsBadFilesClearly) {
  EXPECT_EQ(load_yaml_config(write("empty.yaml", "")), json::object());
  EXPECT_EQ(load_yaml_config(write("comments.yaml", "# nothing\n")), json::object());
  // Only null becomes an empty mapping; the merge refuses the rest.
  EXPECT_EQ(load_yaml_config(write("false.yaml", "false\n")), false);
  EXPECT_THROW(load_config(std::nullopt, _folder / "false.yaml"), ValueError);

  const auto missing = _folder / "missing.yaml";
  try {
    load_config(std::nullopt, missing);
    ADD_FAILURE();
  } catch (const FileNotFoundError& error) {
    EXPECT_EQ(error.what(), "Configuration file not found: " + missing.string());
  }

  const auto broken = write("broken.yaml", "lidar:\n  rate: 5\n bad: [\n");
  try {
    load_yaml_config(broken);
    ADD_FAILURE();
  } catch (const ValueError& error) {
    EXPECT_TRUE(std::string(error.what())
                    .starts_with("Invalid YAML in " + broken.string() + " at line 3, column 2"))
        << error.what();
  }

  const auto unknown = write("unknown.yaml", "lidar:\n  udp_prot: 1\n");
  EXPECT_THROW(load_config(std::nullopt, unknown), KeyError);
  // Passing a folder as the file gives OSError.
  EXPECT_THROW(load_yaml_config(_folder.path()), OSError);
}

TEST_F(LoaderTest, LoadYamlConfigRefusesWhatIsNoRegularFileWithoutReadingIt) {
  // A FIFO without a writer would block, a device never end.
  const auto fifo = _folder / "fifo.yaml";
  // A FIFO with no writer, which would block a read.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto link = _folder / "zero.yaml";
  fs::create_symlink("/dev/zero", link);
  // A symlink to a device is refused too, so the check looks at what the path resolves to; the
  // message still shows the path as given.
  for (const fs::path& path : {fifo, link, fs::path("/dev/zero"), fs::path("/dev/urandom")}) {
    try {
      load_yaml_config(path);
      ADD_FAILURE() << path;
    } catch (const OSError& error) {
      EXPECT_EQ(error.what(), "Not a regular file: '" + path.string() + "'");
    }
  }
}

TEST_F(LoaderTest, SavedPresetWritesEveryFieldButTargetAndLoadsBackEqual) {
  const auto preset = get_robot_config("tovi-1");
  const auto path = _folder / "nested" / "folders" / "tovi-1_config.yaml";
  testing::LogCapture capture;
  save_yaml_config(preset, path);
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"Configuration saved to: " + path.string()});

  const auto text = read(path);
  // The saved file has no _target_ keys; loading back works because each group's kind comes from
  // its slot.
  EXPECT_EQ(text.find("_target_"), std::string::npos);
  EXPECT_TRUE(
      text.starts_with("left_wrist_camera:\n  enable: false\n  name: left_wrist_camera\n"
                       "  topic: camera/left_wrist\n  camera_id: 1\n"))
      << text;
  // Reals keep their ".0" in the file, so 30.0 loads back as a real.
  EXPECT_NE(text.find("  fps: 30.0\n"), std::string::npos);
  EXPECT_NE(text.find("  right_rtc_port: null\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("  qos_reliable: false\nrobot_model: tovi-1\n")) << text;

  EXPECT_EQ(load_config(std::nullopt, path), preset);
}

TEST_F(LoaderTest, SavedFileWithAbsentGroupsAndAwkwardTextsLoadsBackEqual) {
  RobotSensorsConfig config;
  // "123", "yes", "null", "1e3" and a date-like text would read in YAML as a number, a boolean,
  // null or a date. They must be written so that they load back as texts.
  config.robot_model = "123";
  config.lidar.emplace();
  config.lidar->name = "yes";
  config.lidar->topic = "null";
  config.lidar->serial_port = "/dev/ttyUSB0";
  // A large real, which must stay a real through the file.
  config.lidar->rate = 1e16;
  config.lidar->max_range = 0.1;
  config.base_left_camera.emplace();  // name and topic left unset
  config.base_left_camera->publish_mode = "1e3";
  config.base_left_camera->qos_priority = "2024-01-01";
  config.base_left_camera->fps = 15;
  const auto path = _folder / "partial.yaml";
  save_yaml_config(config, path);
  const auto text = read(path);
  EXPECT_NE(text.find("head_camera: null\n"), std::string::npos) << text;
  // The unset name is written as the marker.
  EXPECT_NE(text.find("  name: ???\n"), std::string::npos) << text;
  EXPECT_EQ(load_config(std::nullopt, path), config) << text;
}

TEST_F(LoaderTest, SaveReplacesTheTargetWholeKeepingItsModeAndLinks) {
  const auto target = write("real/config.yaml", "old: content\n");
  ::chmod(target.c_str(), 0640);
  const auto link = _folder / "link.yaml";
  // The link is relative and points at a file with mode 0640, so the save has to resolve it rather
  // than overwrite the link.
  fs::create_symlink(fs::path("real") / "config.yaml", link);

  save_yaml_config(get_default_config(), link);
  // The link stays a link; only the file it points to gets the new content.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(load_config(std::nullopt, target), get_default_config());
  struct stat status {};
  ASSERT_EQ(::stat(target.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  // real/ holds only config.yaml, so no temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()),
            1);

  // A target that cannot be replaced: the error reaches the caller and nothing is left behind.
  const auto folder_target = _folder / "occupied";
  fs::create_directories(folder_target / "inside");
  EXPECT_THROW(save_yaml_config(get_default_config(), folder_target), OSError);
  // After the failed save the folder holds just real, link.yaml and occupied: 3 entries, with no
  // stray temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(_folder.path()), fs::directory_iterator()), 3);
}

TEST_F(LoaderTest, SearchListFollowsTheCurrentFolderHomeAndVariable) {
  const auto home = _folder / "home";
  const auto work = _folder / "work";
  fs::create_directories(home);
  fs::create_directories(work);
  ::setenv("HOME", home.c_str(), 1);
  // HOME and the current folder point into the temp folder, so the list has known entries.
  fs::current_path(work);

  const std::vector<fs::path> four = {work / "korvane.yaml", work / "config.yaml",
                                      home / ".pellmor" / "sensors" / "config.yaml",
                                      "/etc/pellmor/sensors/config.yaml"};
  // Two names in the current folder come first, then the file under home, then the system file.
  EXPECT_EQ(get_default_config_paths(), four);
  ::setenv("KORVANE_CONFIG", "", 1);
  // An empty KORVANE_CONFIG adds nothing. A set one goes first, kept relative as given.
  EXPECT_EQ(get_default_config_paths(), four);
  ::setenv("KORVANE_CONFIG", "elsewhere/sensors.yaml", 1);
  auto five = four;
  five.insert(five.begin(), "elsewhere/sensors.yaml");
  EXPECT_EQ(get_default_config_paths(), five);

  // A system file would be found ahead of the created ones running out, so the host is skipped.
  if (fs::exists("/etc/pellmor/sensors/config.yaml")) GTEST_SKIP() << "this host has a system file";
  EXPECT_EQ(find_config_file(), std::nullopt);
  // Each file found in turn, the later-created ones earlier on the list.
  const std::pair<fs::path, fs::path> steps[] = {
      {home / ".pellmor" / "sensors" / "config.yaml",
       home / ".pellmor" / "sensors" / "config.yaml"},
      {work / "config.yaml", work / "config.yaml"},
      {work / "korvane.yaml", work / "korvane.yaml"},
      {work / "elsewhere" / "sensors.yaml", "elsewhere/sensors.yaml"},
  };
  // Files are created from the end of the list toward its start, so each new file is found ahead
  // of those already there. The relative KORVANE_CONFIG path resolves against work, and it is
  // returned as given. Each search logs exactly one line.
  for (const auto& [created, found] : steps) {
    fs::create_directories(created.parent_path());
    std::ofstream(created) << "{}\n";
    testing::LogCapture capture;
    EXPECT_EQ(find_config_file(), found);
    EXPECT_EQ(capture.messages(),
              std::vector<std::string>{"Found configuration file: " + found.string()});
  }
}

TEST_F(LoaderTest, OverridesAreAppliedInOrderAndFailuresLoggedAndSkipped) {
  using spdlog::level::info;
  using spdlog::level::warn;
  RobotSensorsConfig config;
  config.lidar.emplace();
  // base_front_camera is absent, so its device_id override builds the group from defaults; width
  // 640 is checked below.
  config.head_camera.emplace();

  // A value far longer than any number still reads as a text (and ends no process).
  const std::string long_text = std::string(100000, '7') + "x";

  testing::LogCapture capture;
  // Each override acts on the result of the one before; a failed one is logged as a warning and
  // skipped. The key is split at the first '=', so "a=b=c" has key "a". Spaces stay part of the
  // key, so "enable " is no field. The value " 2_5.5 " reads as 25.5, "007" as 7, and True or
  // FALSE as booleans. 1e400 overflows to inf, and "nan" is taken as NaN.
  const auto result = apply_overrides(
      config,
      {"head_camera.fps=60", "lidar.rate=1.5", "base_front_camera.device_id=-1",
       "lidar.enable=True", "lidar.enable=FALSE", "lidar.serial_port=/dev/ttyUSB0",
       "lidar.min_quality=007", "robot_model=" + long_text, "robot_model=", "a=b=c",
       "lidar.enable = true", "lidar.udp_ip=10.0.0.5", "no_equals_sign", "lidar.max_range= 2_5.5 ",
       "lidar.udp_port=abc", "head_camera.depth_max=1e400", "lidar.rate=nan"});

  // device_id is logged as -1.0 yet stored as the integer -1, while fps shows as 60.
  const std::vector<LogLine> expected_lines = {
      {info, "Applied override: head_camera.fps = 60"},
      {info, "Applied override: lidar.rate = 1.5"},
      {info, "Applied override: base_front_camera.device_id = -1.0"},
      {info, "Applied override: lidar.enable = True"},
      {info, "Applied override: lidar.enable = False"},
      {info, "Applied override: lidar.serial_port = /dev/ttyUSB0"},
      {info, "Applied override: lidar.min_quality = 7"},
      {info, "Applied override: robot_model = " + long_text},
      {info, "Applied override: robot_model = "},
      {warn,
       "Failed to apply override 'a=b=c': Key 'a' is not a field of RobotSensorsConfig "
       "(full key: a)"},
      {warn,
       "Failed to apply override 'lidar.enable = true': Key 'enable ' is not a field of "
       "Lidar2DGroupConfig (full key: lidar.enable )"},
      {info, "Applied override: lidar.udp_ip = 10.0.0.5"},
      {warn, "Invalid override format: no_equals_sign"},
      {info, "Applied override: lidar.max_range = 25.5"},
      {warn,
       "Failed to apply override 'lidar.udp_port=abc': Value 'abc' is not an integer for "
       "key lidar.udp_port"},
      {info, "Applied override: head_camera.depth_max = inf"},
      {info, "Applied override: lidar.rate = nan"},
  };
  EXPECT_EQ(capture.lines(), expected_lines);

  EXPECT_EQ(result.head_camera->fps, 60.0);
  EXPECT_EQ(result.base_front_camera->device_id, -1);
  EXPECT_EQ(result.base_front_camera->width, 640);
  EXPECT_FALSE(result.lidar->enable);
  EXPECT_EQ(result.lidar->serial_port, "/dev/ttyUSB0");
  EXPECT_EQ(result.lidar->udp_ip, "10.0.0.5");
  EXPECT_EQ(result.lidar->min_quality, 7);
  EXPECT_EQ(result.lidar->max_range, 25.5);
  // The default 8089 is kept, since "abc" was refused.
  EXPECT_EQ(result.lidar->udp_port, 8089);
  EXPECT_TRUE(std::isinf(result.head_camera->depth_max));
  EXPECT_TRUE(std::isnan(result.lidar->rate));
  EXPECT_EQ(result.robot_model, "");
  // apply_overrides returns a new record and leaves its input as it was.
  EXPECT_EQ(config.base_front_camera, std::nullopt) << "the input is never changed";
}

}  // namespace
}  // namespace korvane
