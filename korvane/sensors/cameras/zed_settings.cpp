// The stereo camera's SDK setting maps (configuration texts to SDK members) and camera controls.

#include <cctype>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/sensors/cameras/zed.hpp"
#include "korvane/utils/log.hpp"
#include "korvane/utils/text.hpp"

namespace korvane {
namespace {

// A vector of pairs: lookup is linear, in insertion order, and a duplicate name resolves to its
// first entry.
template <class Member>
using NameMap = std::vector<std::pair<std::string_view, Member>>;

template <class Member>
const Member* lookup(const NameMap<Member>& map, const std::string& text) {
  for (const auto& [name, member] : map) {
    // The match is exact and case-sensitive; no match gives nullptr.
    if (name == text) return &member;
  }
  return nullptr;
}

std::string lower_ascii(std::string text) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

struct IntegerControl {
  const char* name;
  sl::VIDEO_SETTINGS setting;
  int value;
};

struct SwitchControl {
  const char* name;
  sl::VIDEO_SETTINGS setting;
  bool value;
};

}  // namespace

sl::RESOLUTION ZEDCamera::_get_resolution_enum() const {
  using sl::RESOLUTION;
  const NameMap<RESOLUTION> map{{"SVGA", RESOLUTION::SVGA},
                                {"HD720", RESOLUTION::HD720},
                                {"HD1080", RESOLUTION::HD1080},
                                {"HD1200", RESOLUTION::HD1200},
                                {"HD2K", RESOLUTION::HD2K}};
  const auto& text = _zed_config->resolution;
  if (const auto* member = lookup(map, text)) return *member;
  // Reached only by a name validate() rejects, since both lists hold the same five names.
  log::warning("Unknown resolution {}, using HD1080", text);
  return RESOLUTION::HD1080;
}

sl::DEPTH_MODE ZEDCamera::_get_depth_mode_enum() const {
  using sl::DEPTH_MODE;
  // Not const because the neural modes are appended below. NONE is accepted here, though
  // validate() rejects it.
  NameMap<DEPTH_MODE> map{{"NONE", DEPTH_MODE::NONE},
                          {"PERFORMANCE", DEPTH_MODE::PERFORMANCE},
                          {"QUALITY", DEPTH_MODE::QUALITY},
                          {"ULTRA", DEPTH_MODE::ULTRA}};
  for (const auto& [name, member] : NameMap<DEPTH_MODE>{{"NEURAL", DEPTH_MODE::NEURAL},
                                                        {"NEURAL_LIGHT", DEPTH_MODE::NEURAL_LIGHT},
                                                        {"NEURAL_PLUS", DEPTH_MODE::NEURAL_PLUS}}) {
    // Each neural mode is mapped only when the SDK offers it, so an unoffered name falls through
    // to the fallback.
    if (sl::offers(member)) map.emplace_back(name, member);
  }
  const auto& text = _zed_config->depth_mode;
  if (const auto* member = lookup(map, text)) return *member;
  log::warning("Unknown depth mode {}, using NEURAL if available", text);
  const auto* neural = lookup(map, "NEURAL");
  // For example, "NEURAL" on an SDK without neural modes misses both lookups: it logs a warning
  // and yields QUALITY.
  return neural != nullptr ? *neural : DEPTH_MODE::QUALITY;
}

sl::UNIT ZEDCamera::_get_coordinate_units_enum() const {
  using sl::UNIT;
  const NameMap<UNIT> map{{"METER", UNIT::METER},
                          {"MILLIMETER", UNIT::MILLIMETER},
                          {"CENTIMETER", UNIT::CENTIMETER},
                          {"INCH", UNIT::INCH},
                          {"FOOT", UNIT::FOOT}};
  const auto* member = lookup(map, _zed_config->coordinate_units);
  // Neither validated nor warned about: "CM" or "meter" silently becomes METER.
  return member != nullptr ? *member : UNIT::METER;
}

sl::COORDINATE_SYSTEM ZEDCamera::_get_coordinate_system_enum() const {
  using sl::COORDINATE_SYSTEM;
  const NameMap<COORDINATE_SYSTEM> map{
      {"IMAGE", COORDINATE_SYSTEM::IMAGE},
      {"LEFT_HANDED_Y_UP", COORDINATE_SYSTEM::LEFT_HANDED_Y_UP},
      {"LEFT_HANDED_Z_UP", COORDINATE_SYSTEM::LEFT_HANDED_Z_UP},
      {"RIGHT_HANDED_Y_UP", COORDINATE_SYSTEM::RIGHT_HANDED_Y_UP},
      {"RIGHT_HANDED_Z_UP", COORDINATE_SYSTEM::RIGHT_HANDED_Z_UP},
      {"RIGHT_HANDED_Z_UP_X_FWD", COORDINATE_SYSTEM::RIGHT_HANDED_Z_UP_X_FWD}};
  const auto* member = lookup(map, _zed_config->coordinate_system);
  // Any unknown name silently becomes IMAGE, with no warning.
  return member != nullptr ? *member : COORDINATE_SYSTEM::IMAGE;
}

sl::TIME_REFERENCE ZEDCamera::_get_time_reference_enum(const std::string& reference) {
  // "image" in any letter case selects IMAGE; everything else, including an empty string, selects
  // CURRENT.
  return lower_ascii(reference) == "image" ? sl::TIME_REFERENCE::IMAGE
                                           : sl::TIME_REFERENCE::CURRENT;
}

void ZEDCamera::_apply_camera_controls() {
  std::shared_lock lock(_zed_lock);
  // Without a camera no control is applied.
  if (!_zed) return;
  using sl::VIDEO_SETTINGS;
  const auto& c = *_zed_config;
  std::vector<IntegerControl> integers{
      {"brightness", VIDEO_SETTINGS::BRIGHTNESS, c.brightness},
      {"contrast", VIDEO_SETTINGS::CONTRAST, c.contrast},
      {"hue", VIDEO_SETTINGS::HUE, c.hue},
      {"saturation", VIDEO_SETTINGS::SATURATION, c.saturation},
      {"sharpness", VIDEO_SETTINGS::SHARPNESS, c.sharpness},
      {"gamma", VIDEO_SETTINGS::GAMMA, c.gamma},
      {"whitebalance_temperature", VIDEO_SETTINGS::WHITEBALANCE_TEMPERATURE,
       c.whitebalance_temperature},
      {"led_status", VIDEO_SETTINGS::LED_STATUS, c.led_status}};
  const std::vector<SwitchControl> switches{
      {"whitebalance_auto", VIDEO_SETTINGS::WHITEBALANCE_AUTO, c.whitebalance_auto},
      {"auto_exposure_gain", VIDEO_SETTINGS::AEC_AGC, c.auto_exposure_gain}};
  // One check gates all five extra controls.
  if (sl::offers(VIDEO_SETTINGS::EXPOSURE_TIME)) {
    integers.insert(
        integers.end(),
        {{"exposure_time", VIDEO_SETTINGS::EXPOSURE_TIME, c.exposure_time},
         {"analog_gain", VIDEO_SETTINGS::ANALOG_GAIN, c.analog_gain},
         {"digital_gain", VIDEO_SETTINGS::DIGITAL_GAIN, c.digital_gain},
         {"exposure_compensation", VIDEO_SETTINGS::EXPOSURE_COMPENSATION, c.exposure_compensation},
         {"denoising", VIDEO_SETTINGS::DENOISING, c.denoising}});
  }
  for (const auto& control : integers) {
    // Negative values leave the camera's own setting; 0 is applied. The gain and exposure fields
    // appear in no row.
    if (control.value < 0) continue;
    _zed->set_camera_settings(control.setting, control.value);
    log::debug("Set {} to {}", control.name, control.value);
  }
  for (const auto& control : switches) {
    // Switches are always written, true as 1 and false as 0, and after every integer control.
    _zed->set_camera_settings(control.setting, control.value ? 1 : 0);
    log::debug("Set {} to {}", control.name, format_bool(control.value));
  }
}

}  // namespace korvane
