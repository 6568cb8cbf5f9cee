// What `v4l2-ctl` prints, read as the USB camera discovery reads it: the input once as the
// extended format listing of one node, and once as the device listing, block by block.
//
// Beyond not crashing: every error is one of ours, each format's modes are distinct and ordered
// largest area first, then highest frame rate, and every camera found has a video node.
//
// The tool itself never runs here: PATH names an empty folder, so the format query of a camera
// block fails as it does for a node that is gone, and its links are searched in an empty folder.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "fuzz_check.hpp"
#include "korvane/sensors/cameras/usb_discovery.hpp"
#include "korvane/utils/errors.hpp"
#include "korvane/utils/log.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using korvane::fuzz::expect;

// Made on first use and removed when the harness exits.
const fs::path& empty_folder() {
  static const korvane::testing::TempDir folder("korvane-usb-fuzz");
  return folder.path();
}

long long area(const korvane::FormatEntry& mode) {
  return static_cast<long long>(mode.width) * mode.height;
}

void check_formats(std::string_view text) {
  korvane::SupportedFormats formats;
  try {
    formats = korvane::_parse_formats(text);
  } catch (const korvane::ValueError&) {
    return;
  }
  for (const auto& [code, modes] : formats) {
    for (std::size_t i = 0; i < modes.size(); ++i) {
      expect(modes[i].width >= 0 && modes[i].height >= 0, "a mode's size is not negative");
      expect(std::count(modes.begin(), modes.end(), modes[i]) == 1, "a format lists a mode once");
      if (i > 0) {
        const auto& before = modes[i - 1];
        expect(area(before) > area(modes[i]) ||
                   (area(before) == area(modes[i]) && !(before.fps < modes[i].fps)),
               "modes are ordered largest area first, then highest frame rate");
      }
    }
  }
}

void check_device_blocks(std::string_view text) {
  while (true) {
    const auto end = text.find("\n\n");
    const auto block = text.substr(0, end);
    try {
      if (const auto camera = korvane::_parse_device_block(block, empty_folder())) {
        expect(!camera->device_paths().empty() && camera->device_index() >= 0,
               "a camera has a video node");
      }
    } catch (const korvane::ValueError&) {
    }
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvane::log::logger().set_level(spdlog::level::off);
  setenv("PATH", empty_folder().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_formats(text);
  check_device_blocks(text);
  return 0;
}
