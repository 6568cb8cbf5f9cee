#pragma once
// YAML documents as plain data (nlohmann::ordered_json), for the sensor configuration file.
// Reading resolves plain scalars as YAML 1.1 readers do (yes/no/on/off are booleans, ~ and null
// are null, 0x1F and 0o-less octal 017 are integers, 1.5 and .inf are reals, 1e3 without a dot is
// a text); quoted scalars are always texts; standard tags (!!str, !!int, !!float, !!bool, !!null)
// are honoured and any other tag is refused, so a file can never build anything but plain data.
// Writing uses block style, keys in their given order, reals with a fraction (30.0, 1.0e+16,
// .nan), null for absent values, and quotes every text that a YAML 1.1 or 1.2 reader would take
// for something else ("yes", "123", "1e3", "~", "2024-01-01"). Stateless; any thread.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace korvane {

// The one YAML document of `text`; null for an empty document. Every error (syntax, a second
// document, an unsupported tag, an integer out of range) is a ValueError naming `source` and,
// where known, the line and column.
nlohmann::ordered_json parse_yaml(std::string_view text, std::string_view source);

// `data` as one YAML document, ending in a line break.
std::string emit_yaml(const nlohmann::ordered_json& data);

// How a YAML 1.1 reader resolves the plain (unquoted) scalar `text`: null, boolean, integer,
// real number or text. ValueError for an integer beyond 64 bits.
nlohmann::ordered_json resolve_plain_scalar(std::string_view text);

}  // namespace korvane
