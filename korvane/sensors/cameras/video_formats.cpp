// The formats one video node offers, from the tool's extended format listing.

#include <algorithm>
#include <limits>
#include <regex>

#include "korvane/sensors/cameras/usb_discovery.hpp"
#include "korvane/utils/errors.hpp"
#include "korvane/utils/subprocess.hpp"
#include "korvane/utils/text.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;

// Bound on one `v4l2-ctl --list-formats-ext` run; past it the run fails and _get_device_formats
// returns no formats.
constexpr auto FORMAT_QUERY_TIMEOUT = 2s;

// Cuts the standard blanks from both ends; an empty or all-blank line becomes empty, which matches
// none of the patterns.
std::string_view trim(std::string_view text) {
  constexpr std::string_view BLANK = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(BLANK);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(BLANK) - first + 1);
}

// A width or height from a size line; an unparsable value or one above the int range throws
// ValueError, which _parse_formats lets through.
int read_dimension(const std::string& digits) {
  const auto value = parse_integer(digits);
  if (!value || *value > std::numeric_limits<int>::max()) {
    throw ValueError("Frame size out of range: " + digits);
  }
  return static_cast<int>(*value);
}

double read_rate(const std::string& text) {
  const auto value = parse_real(text);
  if (!value) throw ValueError("could not convert string to float: '" + text + "'");
  return *value;
}

// Largest area first, then highest rate. Areas are taken as long long so that, say, 65536x65536
// cannot overflow int. The sort is stable, so equal modes keep listing order. Example: 1280x720@60
// sorts after 1920x1080@15, and 1920x1080@30 sorts before 1920x1080@15.
void sort_largest_first(std::vector<FormatEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const FormatEntry& a, const FormatEntry& b) {
    const long long area_a = static_cast<long long>(a.width) * a.height;
    const long long area_b = static_cast<long long>(b.width) * b.height;
    if (area_a != area_b) return area_a > area_b;
    return a.fps > b.fps;
  });
}

}  // namespace

// Reads line by line with a small state machine. A header line names the current code and
// registers it, even when no mode follows. A size line sets the current size, and each rate line
// adds one mode of that size to that code. Rate lines before any header or size are skipped, and
// repeated modes are kept once.
SupportedFormats _parse_formats(std::string_view output) {
  static const std::regex FORMAT_HEADER(R"(\[\d+\]:\s+'(\w+)')");
  static const std::regex DISCRETE_SIZE(R"(Size: Discrete (\d+)x(\d+))");
  static const std::regex DISCRETE_INTERVAL(R"(\(([\d.]+) fps\))");

  SupportedFormats formats;
  std::optional<std::string> current_format;
  std::optional<std::pair<int, int>> current_size;
  std::size_t start = 0;
  // `<=` also visits the piece after the last newline; when no newline is left, find gives npos
  // and min clamps it to the end.
  while (start <= output.size()) {
    const auto end = std::min(output.find('\n', start), output.size());
    const std::string line(trim(output.substr(start, end - start)));
    start = end + 1;
    std::smatch match;
    if (std::regex_search(line, match, FORMAT_HEADER)) {
      current_format = match[1].str();
      formats.at_or_add(*current_format);
    } else if (std::regex_search(line, match, DISCRETE_SIZE)) {
      current_size = {read_dimension(match[1].str()), read_dimension(match[2].str())};
    } else if (std::regex_search(line, match, DISCRETE_INTERVAL)) {
      if (!current_format || !current_size) continue;
      const FormatEntry entry{current_size->first, current_size->second, read_rate(match[1].str())};
      auto& entries = formats.at_or_add(*current_format);
      if (std::find(entries.begin(), entries.end(), entry) == entries.end()) {
        entries.push_back(entry);
      }
    }
  }
  // Sorting only after all lines are read means listing order survives only among equal modes.
  for (auto& [code, entries] : formats) sort_largest_first(entries);
  return formats;
}

// Whatever run_program, check_returncode or the parse throws as a std::exception becomes an empty
// result.
SupportedFormats _get_device_formats(const std::string& device_path) {
  try {
    const auto result =
        run_program({"v4l2-ctl", "-d", device_path, "--list-formats-ext"}, FORMAT_QUERY_TIMEOUT);
    result.check_returncode();
    return _parse_formats(result.stdout_text);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace korvane
