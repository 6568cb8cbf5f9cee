// The camera listing and the search for the links that lead to a video node.

#include "korvane/sensors/cameras/usb_discovery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <regex>

#include "korvane/utils/errors.hpp"
#include "korvane/utils/log.hpp"
#include "korvane/utils/subprocess.hpp"
#include "korvane/utils/text.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Limit for the `which` probe; the device listing gets the longer LISTING_TIMEOUT.
constexpr auto TOOL_CHECK_TIMEOUT = 1s;
constexpr auto LISTING_TIMEOUT = 5s;
constexpr std::string_view VIDEO_NODE = "/dev/video";
// A device block is kept when its lower-cased text contains any keyword, path lines included.
constexpr std::array<std::string_view, 5> CAMERA_KEYWORDS = {"camera", "webcam", "uvc", "logitech",
                                                             "microsoft"};

// Strips ASCII whitespace from both ends; all-blank text gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view BLANK = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(BLANK);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(BLANK) - first + 1);
}

// The pieces between each occurrence of `separator`, the empty ones included.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  // Example: split("a\n\nb\n\n", "\n\n") gives {"a", "b", ""}, and empty text gives {""}.
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + separator.size());
  }
}

// --- Path resolution that never fails: what cannot be followed stays as written. ---

std::string join_path(std::string_view head, std::string_view tail) {
  // An absolute tail replaces the head, and a slash is added only when the head lacks one:
  // ("/dev", "video0") gives "/dev/video0", and ("", "x") gives "x".
  if (!tail.empty() && tail.front() == '/') return std::string(tail);
  std::string joined(head);
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += tail;
  return joined;
}

// ("/a/b", "c") for "/a/b/c"; a head of only slashes keeps them.
std::pair<std::string, std::string> split_last(const std::string& path) {
  // Trailing slashes are cut from the head unless it is only slashes: "/x" gives ("/", "x"),
  // "a//b" gives ("a", "b"), and "b" gives ("", "b").
  const auto slash = path.rfind('/');
  std::string head = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string tail = slash == std::string::npos ? path : path.substr(slash + 1);
  if (head.find_first_not_of('/') != std::string::npos) {
    head.erase(head.find_last_not_of('/') + 1);
  }
  return {head, tail};
}

bool is_symlink(const std::string& path) {
  struct stat info {};
  // lstat examines the link itself; a missing path counts as not a link.
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// nullopt when the link vanished or cannot be read.
std::optional<std::string> read_link(const std::string& path) {
  std::error_code error;
  auto target = fs::read_symlink(path, error);
  if (error) return std::nullopt;
  return target.string();
}

// Follows the links of `rest` below `path`. A link met again before it resolved is a loop: the
// rest is then kept as written and the result marked unresolved.
using SeenLinks = std::map<std::string, std::optional<std::string>>;
std::pair<std::string, bool> join_resolved(std::string path, std::string_view rest,
                                           SeenLinks& seen) {
  // A leading slash restarts from the root, so an absolute link target discards the current path.
  if (!rest.empty() && rest.front() == '/') {
    rest.remove_prefix(1);
    path = "/";
  }
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    // With an empty path ".." stays textual. When the last component is already "..", another ".."
    // is appended instead of removed: ".." becomes "../..".
    if (name == "..") {
      if (path.empty()) {
        path = "..";
      } else {
        auto [head, tail] = split_last(path);
        path = tail == ".." ? join_path(join_path(head, ".."), "..") : head;
      }
      continue;
    }
    const auto next = join_path(path, name);
    // A link that cannot be read is treated as a plain component.
    const auto link = is_symlink(next) ? read_link(next) : std::nullopt;
    if (!link) {
      path = next;
      continue;
    }
    // A link already resolved reuses its result. One still marked nullopt is on the current chain
    // of resolution, so meeting it again is a loop.
    if (const auto known = seen.find(next); known != seen.end()) {
      if (!known->second) return {join_path(next, rest), false};
      path = *known->second;
      continue;
    }
    // Marked before recursing so that a link reaching itself is caught; the target is resolved
    // relative to the link's parent path.
    seen[next] = std::nullopt;
    auto [resolved, ok] = join_resolved(path, *link, seen);
    if (!ok) return {join_path(resolved, rest), false};
    seen[next] = resolved;
    path = std::move(resolved);
  }
  return {path, true};
}

std::string resolve_path(const std::string& path) {
  SeenLinks seen;
  const auto resolved = join_resolved("", path, seen).first;
  // A relative result is anchored at the working directory and normalised lexically. The partial
  // path of an unresolved loop is used as well.
  auto absolute = (fs::current_path() / resolved).lexically_normal().string();
  if (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
  return absolute;
}

void collect_links(const std::string& folder, const std::string& target,
                   std::vector<std::string>& found) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  // An unreadable folder contributes nothing.
  if (error) return;
  std::vector<std::string> folders;
  std::vector<std::string> others;
  // When the listing fails partway, the loop ends and the check below drops the whole folder and
  // everything under it.
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    std::error_code kind_error;
    // is_directory follows links, so a link to a folder is grouped with the folders. An error
    // leaves it among the others.
    const bool is_folder = entries->is_directory(kind_error);
    (is_folder ? folders : others).push_back(entries->path().filename().string());
  }
  if (error) return;
  // Non-folder entries come first, then folders, each in listing order, without sorting.
  for (const auto* group : {&others, &folders}) {
    for (const auto& name : *group) {
      const auto path = join_path(folder, name);
      if (is_symlink(path) && resolve_path(path) == target) found.push_back(path);
    }
  }
  for (const auto& name : folders) {
    const auto path = join_path(folder, name);
    // Links to folders were compared above but are never descended into, which keeps the walk out
    // of link cycles.
    if (!is_symlink(path)) collect_links(path, target, found);
  }
}

bool names_a_camera(std::string_view block) {
  const auto lowered = lower_case(block);
  return std::any_of(CAMERA_KEYWORDS.begin(), CAMERA_KEYWORDS.end(), [&](std::string_view keyword) {
    return lowered.find(keyword) != std::string::npos;
  });
}

std::string device_name(std::string_view line) {
  std::string name(trim(line));
  // Trailing colons are dropped: "Cam (usb-1):" gives "Cam (usb-1)".
  name.erase(name.find_last_not_of(':') + 1);
  return name;
}

std::optional<int> node_number(const std::string& line) {
  // Finds the first "/dev/videoN" anywhere in the line; a line with "/dev/video" but no digits
  // gives nullopt, and the next path line is tried.
  static const std::regex NODE(R"(/dev/video(\d+))");
  std::smatch match;
  if (!std::regex_search(line, match, NODE)) return std::nullopt;
  const auto value = parse_integer(match[1].str());
  // This throws instead of returning nullopt, and list_cameras' catch then discards the whole
  // listing.
  if (!value || *value > std::numeric_limits<int>::max()) {
    throw ValueError("Video node number out of range: " + line);
  }
  return static_cast<int>(*value);
}

}  // namespace

bool _check_v4l2() {
  try {
    // A failure to run `which` counts as the tool being absent.
    return run_program({"which", "v4l2-ctl"}, TOOL_CHECK_TIMEOUT).returncode == 0;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<USBCamera> _parse_device_block(std::string_view block, const fs::path& search_dir) {
  // Blocks naming no camera keyword are skipped before any line is read.
  if (trim(block).empty() || !names_a_camera(block)) return std::nullopt;
  const auto lines = split(trim(block), "\n");
  const auto name = device_name(lines.front());
  std::vector<std::string> device_paths;
  std::optional<int> device_index;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string line(trim(lines[i]));
    if (line.find(VIDEO_NODE) == std::string::npos) continue;
    // The node line goes in before its links, so device_paths.front() is the first video node
    // line; the formats are read from it.
    device_paths.push_back(line);
    for (auto& link : find_symlinks_pointing_to(line, search_dir.string())) {
      device_paths.push_back(std::move(link));
    }
    if (!device_index) device_index = node_number(line);
  }
  // A block without a numbered video node yields no camera.
  if (device_paths.empty() || !device_index) return std::nullopt;
  auto formats = _get_device_formats(device_paths.front());
  return USBCamera(name, std::move(device_paths), *device_index, std::move(formats));
}

std::vector<USBCamera> list_cameras(const fs::path& search_dir) {
  if (!_check_v4l2()) {
    log::warning("v4l2-ctl not available. Install with: sudo apt-get install v4l-utils");
    return {};
  }
  try {
    const auto result = run_program({"v4l2-ctl", "--list-devices"}, LISTING_TIMEOUT);
    // A non-zero exit throws, and the catch below logs it and returns an empty list.
    result.check_returncode();
    if (trim(result.stdout_text).empty()) return {};
    std::vector<USBCamera> cameras;
    // Blocks are separated by an exact blank line ("\n\n"); a line holding only spaces does not
    // separate them.
    for (const auto block : split(result.stdout_text, "\n\n")) {
      if (auto camera = _parse_device_block(block, search_dir))
        cameras.push_back(std::move(*camera));
    }
    // The stable sort keeps listing order for equal node numbers.
    std::stable_sort(cameras.begin(), cameras.end(), [](const USBCamera& a, const USBCamera& b) {
      return a.device_index() < b.device_index();
    });
    if (!cameras.empty()) log::info("Found {} USB camera(s)", cameras.size());
    return cameras;
  } catch (const std::exception& error) {
    log::error("Failed to discover cameras: {}", error.what());
    return {};
  }
}

std::vector<USBCamera> discover_usb_cameras() { return list_cameras(); }

// `index` is a position in the sorted list, not a node number. Each call runs a full discovery
// again.
std::optional<USBCamera> find_camera_by_index(long long index) {
  auto cameras = list_cameras();
  if (index < 0 || index >= static_cast<long long>(cameras.size())) return std::nullopt;
  return std::move(cameras[static_cast<std::size_t>(index)]);
}

// Matches the N of /dev/videoN.
std::optional<USBCamera> find_camera_by_device(long long device_index) {
  auto cameras = list_cameras();
  const auto it = std::find_if(cameras.begin(), cameras.end(), [&](const USBCamera& camera) {
    return camera.device_index() == device_index;
  });
  if (it == cameras.end()) return std::nullopt;
  return std::move(*it);
}

std::vector<std::string> find_symlinks_pointing_to(const std::string& target_path,
                                                   const std::string& search_dir) {
  std::vector<std::string> found;
  // The target is resolved once, and each link found is resolved and compared with it as text.
  collect_links(search_dir, resolve_path(target_path), found);
  return found;
}

}  // namespace korvane
