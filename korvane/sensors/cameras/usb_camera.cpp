// The USB camera record and its formats map.

#include <algorithm>

#include "korvane/sensors/cameras/usb_discovery.hpp"

namespace korvane {

// Linear search over the codes in stored order; returns a pointer to the first match's list, or
// nullptr when the code is absent.
const std::vector<FormatEntry>* SupportedFormats::find(std::string_view code) const {
  const auto it = std::find_if(_formats.begin(), _formats.end(),
                               [&](const Entry& entry) { return entry.first == code; });
  return it == _formats.end() ? nullptr : &it->second;
}

// Returns the existing list for `code` or appends an empty one at the end, so each code appears
// once and codes keep the order they were first added.
std::vector<FormatEntry>& SupportedFormats::at_or_add(const std::string& code) {
  const auto it = std::find_if(_formats.begin(), _formats.end(),
                               [&](const Entry& entry) { return entry.first == code; });
  if (it != _formats.end()) return it->second;
  return _formats.emplace_back(code, std::vector<FormatEntry>{}).second;
}

// Produces {"code": [[width, height, fps], ...]}, with ordered_json keeping the order of codes and
// of entries.
nlohmann::ordered_json to_json(const SupportedFormats& formats) {
  auto json = nlohmann::ordered_json::object();
  for (const auto& [code, entries] : formats) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& entry : entries) list.push_back({entry.width, entry.height, entry.fps});
    json[code] = std::move(list);
  }
  return json;
}

USBCamera::USBCamera(std::string name, std::vector<std::string> device_paths, int device_index,
                     SupportedFormats supported_formats)
    : _name(std::move(name)),
      _device_paths(std::move(device_paths)),
      _device_index(device_index),
      _supported_formats(std::move(supported_formats)) {}

std::string USBCamera::device_path() const {
  // Empty text when the camera has no paths. In discovery the first path is the first video node
  // line listed.
  return _device_paths.empty() ? std::string() : _device_paths.front();
}

bool USBCamera::supports_resolution(std::string_view format_name, int width, int height,
                                    double fps) const {
  const auto* entries = _supported_formats.find(format_name);
  // Exact match on width, height and fps, so a 29.97 fps entry does not match a request for 30.
  return entries != nullptr && std::find(entries->begin(), entries->end(),
                                         FormatEntry{width, height, fps}) != entries->end();
}

// Picks the largest width*height among entries with fps >= min_fps. The strict > keeps the earlier
// of two equal areas. Example: (640,480,30), (1280,720,10), (1920,1080,5) with min_fps 10 gives
// 1280x720.
std::optional<FormatEntry> USBCamera::get_best_resolution(std::string_view format_name,
                                                          double min_fps) const {
  const auto* entries = _supported_formats.find(format_name);
  if (entries == nullptr) return std::nullopt;
  std::optional<FormatEntry> best;
  long long best_area = 0;
  for (const auto& entry : *entries) {
    // Written as a negation so that a NaN fps is skipped; a NaN min_fps skips every entry.
    if (!(entry.fps >= min_fps)) continue;
    // Computed in long long so large dimensions cannot overflow int.
    const long long area = static_cast<long long>(entry.width) * entry.height;
    if (!best || area > best_area) {
      best = entry;
      best_area = area;
    }
  }
  return best;
}

}  // namespace korvane
