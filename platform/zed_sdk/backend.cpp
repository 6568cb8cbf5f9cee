/*
 * Keeps the process's single back-end in a mutex-guarded shared pointer. Readers get a copy of the
 * pointer, so a back-end replaced meanwhile stays alive while they use it. Each capability query
 * answers false when no back-end is installed.
 */
#include "zed_sdk/backend.hpp"

#include <mutex>
#include <utility>

namespace sl {
namespace {

std::mutex backend_mutex;
std::shared_ptr<Backend> backend;

}  // namespace

void install_backend(std::shared_ptr<Backend> replacement) {
  std::lock_guard lock(backend_mutex);
  backend = std::move(replacement);
}

std::shared_ptr<Backend> installed_backend() {
  std::lock_guard lock(backend_mutex);
  return backend;
}

bool is_available() { return installed_backend() != nullptr; }

bool offers(DEPTH_MODE mode) {
  const auto current = installed_backend();
  return current && current->capabilities().offers(mode);
}

bool offers(VIDEO_SETTINGS setting) {
  const auto current = installed_backend();
  return current && current->capabilities().offers(setting);
}

bool Capabilities::offers(DEPTH_MODE mode) const {
  switch (mode) {
    case DEPTH_MODE::NEURAL:
      return neural;
    case DEPTH_MODE::NEURAL_LIGHT:
      return neural_light;
    case DEPTH_MODE::NEURAL_PLUS:
      return neural_plus;
    // Every depth mode other than the three neural ones counts as offered.
    default:
      return true;
  }
}

bool Capabilities::offers(VIDEO_SETTINGS setting) const {
  // These five settings share the one exposure_time flag; any other setting counts as offered.
  switch (setting) {
    case VIDEO_SETTINGS::EXPOSURE_TIME:
    case VIDEO_SETTINGS::ANALOG_GAIN:
    case VIDEO_SETTINGS::DIGITAL_GAIN:
    case VIDEO_SETTINGS::EXPOSURE_COMPENSATION:
    case VIDEO_SETTINGS::DENOISING:
      return exposure_time;
    default:
      return true;
  }
}

}  // namespace sl
