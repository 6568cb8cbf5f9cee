// Which stereo camera SDK back-end this process uses, decided once, when the drivers load.

#include <cstdlib>
#include <string>

#include "korvane/sensors/cameras/zed.hpp"
#include "korvane/utils/errors.hpp"
#include "korvane/utils/log.hpp"
#include "zed_sdk/simulated_camera.hpp"

namespace korvane {
namespace {

// No binding of the vendor's SDK exists in this build, so the simulated camera, chosen explicitly,
// is the only back-end.
bool load_zed_sdk() {
  const char* choice = std::getenv("KORVANE_ZED_SDK");
  if (choice == nullptr || *choice == '\0') {
    log::warning(
        "ZED SDK not available. Install from: the stereo camera vendor's SDK download page "
        "(set KORVANE_ZED_SDK=simulated to run the simulated camera)");
    return false;
  }
  if (std::string(choice) != "simulated") {
    throw ValueError(std::string("Unknown KORVANE_ZED_SDK value: ") + choice +
                     " (the only choice is \"simulated\")");
  }
  sl::sim::install();
  log::warning(
      "ZED SDK: simulated camera selected (KORVANE_ZED_SDK=simulated); its images, depth "
      "and IMU data are synthetic");
  return true;
}

}  // namespace

bool zed_available() {
  static const bool available = load_zed_sdk();
  return available;
}

}  // namespace korvane
