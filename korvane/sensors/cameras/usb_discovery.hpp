#pragma once
// Discovery of the USB cameras attached to this machine: the device listing of `v4l2-ctl`, the
// symbolic links below /dev that lead to each video node, and the video formats each camera offers.
//
// Nothing here keeps state: every call runs the tools and walks the device tree anew, on the
// caller's thread, and returns. The listing and the format query never throw: a failure is an
// empty result (the listing logs it).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvane {

// One capture mode of a pixel format.
struct FormatEntry {
  int width = 0;
  int height = 0;
  double fps = 0.0;
  bool operator==(const FormatEntry&) const = default;
};

// Pixel-format code (as the tool prints it, "MJPG") to its modes, largest area first, then
// highest frame rate. Codes keep the order in which the tool first named them.
class SupportedFormats {
 public:
  using Entry = std::pair<std::string, std::vector<FormatEntry>>;

  // The modes of `code`, or nullptr when the code is unknown (compared exactly, case counts).
  const std::vector<FormatEntry>* find(std::string_view code) const;
  // The modes of `code`, added with no modes when unknown.
  std::vector<FormatEntry>& at_or_add(const std::string& code);

  bool empty() const { return _formats.empty(); }
  std::size_t size() const { return _formats.size(); }
  auto begin() const { return _formats.begin(); }
  auto end() const { return _formats.end(); }
  auto begin() { return _formats.begin(); }
  auto end() { return _formats.end(); }
  bool operator==(const SupportedFormats&) const = default;

 private:
  std::vector<Entry> _formats;
};

// {"MJPG": [[1920, 1080, 30.0], ...], ...}
nlohmann::ordered_json to_json(const SupportedFormats& formats);

// One USB camera as the listing found it. A value: complete once built, never changed.
class USBCamera {
 public:
  USBCamera(std::string name, std::vector<std::string> device_paths, int device_index,
            SupportedFormats supported_formats = {});

  const std::string& name() const { return _name; }
  // Each video node of the camera followed by the links below /dev that lead to it.
  const std::vector<std::string>& device_paths() const { return _device_paths; }
  // N of the camera's first video node /dev/videoN.
  int device_index() const { return _device_index; }
  const SupportedFormats& supported_formats() const { return _supported_formats; }

  // The first of device_paths, or "" when there is none.
  std::string device_path() const;
  std::string primary_device() const { return device_path(); }

  // True when `format_name` lists exactly this mode (no tolerance on the frame rate).
  bool supports_resolution(std::string_view format_name, int width, int height, double fps) const;
  // The largest mode of `format_name` running at `min_fps` or more (the first listed among equal
  // areas); nullopt for an unknown format or when no mode is fast enough.
  std::optional<FormatEntry> get_best_resolution(std::string_view format_name,
                                                 double min_fps = 15.0) const;

  bool operator==(const USBCamera&) const = default;

 private:
  std::string _name;
  std::vector<std::string> _device_paths;
  int _device_index;
  SupportedFormats _supported_formats;
};

// Where the video nodes' links are searched.
inline constexpr std::string_view DEVICE_ROOT = "/dev";

// The USB cameras that `v4l2-ctl --list-devices` names, in ascending device_index (equal ones in
// listing order); empty on every failure. The links of each node are searched below `search_dir`.
std::vector<USBCamera> list_cameras(const std::filesystem::path& search_dir = DEVICE_ROOT);
std::vector<USBCamera> discover_usb_cameras();
// The camera at position `index` of a fresh listing, or nullopt (never counted from the end).
std::optional<USBCamera> find_camera_by_index(long long index);
// The first camera of a fresh listing whose device_index is `device_index`, or nullopt.
std::optional<USBCamera> find_camera_by_device(long long device_index);

// The symbolic links below `search_dir` (itself included; linked folders are never entered) whose
// resolved target is the resolved `target_path`, in walk order: each folder's non-folders, then
// its folders, each in the order the system lists them, then the subfolders depth first.
std::vector<std::string> find_symlinks_pointing_to(const std::string& target_path,
                                                   const std::string& search_dir);

// Steps of the listing, public for their tests.

// True when `which v4l2-ctl` succeeds within 1 second.
bool _check_v4l2();
// The camera that one device block of the listing describes, or nullopt when the block names no
// camera or no numbered video node.
std::optional<USBCamera> _parse_device_block(std::string_view block,
                                             const std::filesystem::path& search_dir = DEVICE_ROOT);
// The formats that `v4l2-ctl -d <device_path> --list-formats-ext` reports; empty on any failure.
SupportedFormats _get_device_formats(const std::string& device_path);
// The formats of the tool's extended format listing. ValueError for a frame rate that is not a
// number (such as "1.2.3").
SupportedFormats _parse_formats(std::string_view output);

}  // namespace korvane
