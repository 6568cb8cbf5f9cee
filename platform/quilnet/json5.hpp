#pragma once
// A reader for the JSON5 subset that bus configuration files use: comments (// and /* */),
// trailing commas, unquoted keys, single-quoted strings, hexadecimal numbers, leading or trailing
// decimal points, explicit plus signs, Infinity and NaN. Key order is kept.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quilnet {

// Throws quilnet::Error "<source>: line <n>: <what went wrong>" on the first fault.
nlohmann::ordered_json parse_json5(std::string_view text, const std::string& source);

}  // namespace quilnet
