/*
 * Gives each SDK enumeration its member names as text through detail::name_of, with the names
 * listed in each enumeration's declaration order, one per member.
 */
#include "zed_sdk/types.hpp"

#include "zed_sdk/enum_names.hpp"

namespace sl {

using detail::name_of;

std::string_view to_string(ERROR_CODE value) {
  return name_of(value, {"SUCCESS", "FAILURE", "CAMERA_NOT_DETECTED", "CAMERA_NOT_INITIALIZED",
                         "INVALID_FUNCTION_PARAMETERS", "SENSORS_NOT_AVAILABLE"});
}

std::string_view to_string(RESOLUTION value) {
  return name_of(value, {"SVGA", "HD720", "HD1080", "HD1200", "HD2K"});
}

std::string_view to_string(DEPTH_MODE value) {
  // All seven members are named, the NEURAL ones included, even though only some SDKs offer them.
  return name_of(
      value, {"NONE", "PERFORMANCE", "QUALITY", "ULTRA", "NEURAL", "NEURAL_LIGHT", "NEURAL_PLUS"});
}

std::string_view to_string(UNIT value) {
  return name_of(value, {"METER", "MILLIMETER", "CENTIMETER", "INCH", "FOOT"});
}

std::string_view to_string(COORDINATE_SYSTEM value) {
  return name_of(value, {"IMAGE", "LEFT_HANDED_Y_UP", "LEFT_HANDED_Z_UP", "RIGHT_HANDED_Y_UP",
                         "RIGHT_HANDED_Z_UP", "RIGHT_HANDED_Z_UP_X_FWD"});
}

// IMAGE is also a COORDINATE_SYSTEM name, so the text alone does not tell which enumeration a
// value came from.
std::string_view to_string(TIME_REFERENCE value) { return name_of(value, {"IMAGE", "CURRENT"}); }

// Fifteen names, one for each member, in declaration order.
std::string_view to_string(VIDEO_SETTINGS value) {
  return name_of(value, {"BRIGHTNESS", "CONTRAST", "HUE", "SATURATION", "SHARPNESS", "GAMMA",
                         "WHITEBALANCE_TEMPERATURE", "LED_STATUS", "EXPOSURE_TIME", "ANALOG_GAIN",
                         "DIGITAL_GAIN", "EXPOSURE_COMPENSATION", "DENOISING", "WHITEBALANCE_AUTO",
                         "AEC_AGC"});
}

std::string_view to_string(VIEW value) { return name_of(value, {"LEFT", "RIGHT"}); }

std::string_view to_string(MEASURE value) { return name_of(value, {"DEPTH"}); }

std::string_view to_string(MODEL value) { return name_of(value, {"SIMULATED"}); }

}  // namespace sl
