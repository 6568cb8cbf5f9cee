#pragma once
// The text forms that the system's messages embed: real numbers in their shortest round-trip
// form with a fractional part, booleans as True/False, enumeration members by name and qualified.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// Shortest round-trip decimal form with at least one fractional digit: "-2.0", "1000.0",
// "0.0001", exponent form outside 1e-4..1e16 ("1e+16", "1.5e-05"), "nan", "inf", "-inf".
std::string format_real(double value);

// "True" or "False".
std::string_view format_bool(bool value);

// The texts one after the other with `separator` between them ("a, b").
std::string join(const std::vector<std::string>& texts, std::string_view separator);

// Lower case by Unicode's full mappings, without locale tailoring.
std::string lower_case(std::string_view text);

// True when `text` is well-formed UTF-8.
bool is_utf8(std::string_view text);

// Parses a whole text as a real number ("1.2.3" and "" are refused); accepts "nan", "inf".
std::optional<double> parse_real(std::string_view text);
// Parses a whole text as a decimal integer.
std::optional<long long> parse_integer(std::string_view text);

// Every enumeration of the system has members valued from 1 in declaration order. Specialise
// EnumTraits with the enumeration's name and its members' names in that order:
//   template <> struct EnumTraits<SensorType> {
//     static constexpr std::string_view type_name = "SensorType";
//     static constexpr std::array<std::string_view, 7> names = {"CAMERA_RGB", ...};
//   };
template <class E>
struct EnumTraits;

template <class E>
constexpr std::string_view enum_name(E member) {
  return EnumTraits<E>::names.at(static_cast<std::size_t>(member) - 1);
}

// "SensorStatus.RUNNING".
template <class E>
std::string enum_qualified(E member) {
  std::string text(EnumTraits<E>::type_name);
  text += '.';
  text += enum_name(member);
  return text;
}

template <class E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  const auto& names = EnumTraits<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i + 1);
  }
  return std::nullopt;
}

}  // namespace korvane
