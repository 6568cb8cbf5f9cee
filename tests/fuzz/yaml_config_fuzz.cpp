// The sensor configuration file as `korvane launch` meets it: a YAML document laid over the
// preset and over an empty configuration, then the `--set` expressions. The input is the document,
// a NUL byte, then one override expression per line.
//
// Beyond not crashing: every error is one of ours, and whatever configuration comes out is saved
// and read back unchanged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "fuzz_check.hpp"
#include "korvane/config/config_tree.hpp"
#include "korvane/config/loader.hpp"
#include "korvane/config/robots.hpp"
#include "korvane/config/yaml_io.hpp"
#include "korvane/utils/errors.hpp"
#include "korvane/utils/log.hpp"

namespace {

using korvane::RobotSensorsConfig;
using json = nlohmann::ordered_json;

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Reals compare through their text so that a NaN equals itself.
std::string mapping_text(const RobotSensorsConfig& config) {
  return korvane::config_tree_to_mapping(korvane::config_tree_from_record(config))
      .dump(-1, ' ', false, json::error_handler_t::replace);
}

void check_saved_form_reads_back(const RobotSensorsConfig& config) {
  const auto mapping = korvane::config_tree_to_mapping(korvane::config_tree_from_record(config));
  std::string text;
  try {
    text = korvane::emit_yaml(mapping);
  } catch (const korvane::ValueError&) {
    return;  // a text the writer cannot hold (not UTF-8) is refused, not written wrongly
  }
  const auto reread =
      korvane::merge_configs(RobotSensorsConfig{}, korvane::parse_yaml(text, "saved"));
  korvane::fuzz::expect(mapping_text(reread) == mapping_text(config),
                        "a saved configuration reads back as it was:\n" + text);
}

void load_over(const RobotSensorsConfig& base, const json& document,
               const std::vector<std::string>& overrides) {
  RobotSensorsConfig config;
  try {
    config = korvane::merge_configs(base, document);
    config = korvane::apply_overrides(config, overrides);
  } catch (const korvane::Error&) {
    return;
  }
  check_saved_form_reads_back(config);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvane::log::logger().set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const auto overrides =
      nul == std::string_view::npos ? std::vector<std::string>{} : lines_of(input.substr(nul + 1));
  json document;
  try {
    document = korvane::parse_yaml(input.substr(0, nul), "fuzz.yaml");
  } catch (const korvane::ValueError&) {
    return 0;
  }
  if (document.is_null()) document = json::object();  // as the loader reads an empty file
  load_over(RobotSensorsConfig{}, document, overrides);
  load_over(korvane::get_robot_config("tovi-1"), document, overrides);
  return 0;
}
