#pragma once
// A machine whose video tool is the fake of tests/tools/fake_v4l2: while the fixture lives, PATH
// holds only a folder with the fake `which` and (when installed) the fake `v4l2-ctl`, whose
// answers, exit statuses and delays the test writes. Also a temporary device tree for the video
// files and links that stand in for cameras.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "korvane/utils/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvane::testing {

class FakeV4l2 {
 public:
  explicit FakeV4l2(bool installed = true) {
    std::filesystem::create_directories(_root / "bin");
    std::filesystem::create_directories(_root / "answers" / "formats");
    std::filesystem::create_directories(_root / "dev");
    link_tool("which");
    if (installed) link_tool("v4l2-ctl");
    _env.set("PATH", (_root / "bin").string());
    _env.set("FAKE_V4L2_DIR", answers().string());
  }
  FakeV4l2(const FakeV4l2&) = delete;
  FakeV4l2& operator=(const FakeV4l2&) = delete;

  void set_listing(const std::string& output, int status = 0, double delay = 0.0) {
    write_answer(answers() / "list-devices", output, status, delay);
  }
  // The formats of the node whose last path component is `node` ("video42").
  void set_formats(const std::string& node, const std::string& output, int status = 0) {
    write_answer(answers() / "formats" / node, output, status, 0.0);
  }

  // The fixture's own temporary folder.
  const std::filesystem::path& root() const { return _root.path(); }
  // A folder that stands in for /dev.
  std::filesystem::path dev() const { return _root / "dev"; }
  // What a child process needs to see the same machine.
  std::map<std::string, std::string> environment() const {
    return {{"PATH", (_root / "bin").string()}, {"FAKE_V4L2_DIR", answers().string()}};
  }

 private:
  std::filesystem::path answers() const { return _root / "answers"; }

  void link_tool(const std::string& name) {
    std::filesystem::create_symlink(std::filesystem::path(FAKE_V4L2_TOOLS) / name,
                                    _root / "bin" / name);
  }

  static void write_answer(const std::filesystem::path& path, const std::string& output, int status,
                           double delay) {
    std::ofstream(path, std::ios::binary) << output;
    std::ofstream(path.string() + ".status") << status << '\n';
    if (delay > 0) std::ofstream(path.string() + ".delay") << delay << '\n';
  }

  TempDir _root{"fake-v4l2"};
  ScopedEnv _env;
};

}  // namespace korvane::testing
