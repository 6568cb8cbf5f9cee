#include "zed_sdk/types.hpp"

#include <array>
#include <cstddef>

namespace sl {
namespace {

template <class Enum, std::size_t N>
std::string_view name_of(Enum value, const std::array<std::string_view, N>& names) {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : std::string_view("UNKNOWN");
}

}  // namespace

std::string_view to_string(ERROR_CODE value) {
  static constexpr std::array<std::string_view, 6> names = {"SUCCESS",
                                                            "FAILURE",
                                                            "CAMERA_NOT_DETECTED",
                                                            "CAMERA_NOT_INITIALIZED",
                                                            "INVALID_FUNCTION_PARAMETERS",
                                                            "SENSORS_NOT_AVAILABLE"};
  return name_of(value, names);
}

std::string_view to_string(RESOLUTION value) {
  static constexpr std::array<std::string_view, 5> names = {"SVGA", "HD720", "HD1080", "HD1200",
                                                            "HD2K"};
  return name_of(value, names);
}

std::string_view to_string(DEPTH_MODE value) {
  static constexpr std::array<std::string_view, 7> names = {
      "NONE", "PERFORMANCE", "QUALITY", "ULTRA", "NEURAL", "NEURAL_LIGHT", "NEURAL_PLUS"};
  return name_of(value, names);
}

std::string_view to_string(UNIT value) {
  static constexpr std::array<std::string_view, 5> names = {"METER", "MILLIMETER", "CENTIMETER",
                                                            "INCH", "FOOT"};
  return name_of(value, names);
}

std::string_view to_string(COORDINATE_SYSTEM value) {
  static constexpr std::array<std::string_view, 6> names = {"IMAGE",
                                                            "LEFT_HANDED_Y_UP",
                                                            "LEFT_HANDED_Z_UP",
                                                            "RIGHT_HANDED_Y_UP",
                                                            "RIGHT_HANDED_Z_UP",
                                                            "RIGHT_HANDED_Z_UP_X_FWD"};
  return name_of(value, names);
}

std::string_view to_string(TIME_REFERENCE value) {
  static constexpr std::array<std::string_view, 2> names = {"IMAGE", "CURRENT"};
  return name_of(value, names);
}

std::string_view to_string(VIDEO_SETTINGS value) {
  static constexpr std::array<std::string_view, 15> names = {"BRIGHTNESS",
                                                             "CONTRAST",
                                                             "HUE",
                                                             "SATURATION",
                                                             "SHARPNESS",
                                                             "GAMMA",
                                                             "WHITEBALANCE_TEMPERATURE",
                                                             "LED_STATUS",
                                                             "EXPOSURE_TIME",
                                                             "ANALOG_GAIN",
                                                             "DIGITAL_GAIN",
                                                             "EXPOSURE_COMPENSATION",
                                                             "DENOISING",
                                                             "WHITEBALANCE_AUTO",
                                                             "AEC_AGC"};
  return name_of(value, names);
}

std::string_view to_string(VIEW value) {
  static constexpr std::array<std::string_view, 2> names = {"LEFT", "RIGHT"};
  return name_of(value, names);
}

std::string_view to_string(MEASURE value) {
  static constexpr std::array<std::string_view, 1> names = {"DEPTH"};
  return name_of(value, names);
}

std::string_view to_string(MODEL value) {
  static constexpr std::array<std::string_view, 1> names = {"SIMULATED"};
  return name_of(value, names);
}

}  // namespace sl
