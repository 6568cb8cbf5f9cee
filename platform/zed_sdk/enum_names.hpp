#pragma once
// Text forms of the SDK's enumerations, whose members count up from 0: each to_string hands its
// members' names, in their order, to name_of.

#include <cstddef>
#include <string_view>

namespace sl::detail {

// "UNKNOWN" for a value that names no member.
template <class Enum, std::size_t N>
constexpr std::string_view name_of(Enum value, const std::string_view (&names)[N]) {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : std::string_view("UNKNOWN");
}

}  // namespace sl::detail
