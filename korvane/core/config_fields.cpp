/*
 * The out-of-line parts of the configuration field readers: the two error helpers, which build
 * their messages from the record and key names, and the integer reader, which checks that a JSON
 * integer fits in an int.
 */
#include "korvane/core/config_fields.hpp"

namespace korvane {

void FieldContext::wrong_kind(std::string_view expected) const {
  throw TypeError(std::string(record) + " field '" + std::string(key) + "' must be " +
                  std::string(expected));
}

void FieldContext::out_of_range(const ConfigJson& value) const {
  throw ValueError(std::string(record) + " field '" + std::string(key) +
                   "' is out of range: " + value.dump());
}

int FieldReader<int>::read(const FieldContext& at, const ConfigJson& value) {
  // A real such as 3.0 is refused here, even when its value is whole.
  if (!value.is_number_integer()) at.wrong_kind("an integer");
  constexpr long long low = std::numeric_limits<int>::min();
  constexpr long long high = std::numeric_limits<int>::max();
  // An unsigned JSON integer may not fit a long long at all: compare it as unsigned.
  const bool fits = value.is_number_unsigned()
                        ? value.get<unsigned long long>() <= static_cast<unsigned long long>(high)
                        : value.get<long long>() >= low && value.get<long long>() <= high;
  // Example: 3000000000 is stored unsigned and exceeds the int maximum, so it is refused; −5 is
  // signed and inside the range.
  if (!fits) at.out_of_range(value);
  // After the check the value fits in an int, so the narrowing keeps it exactly.
  return static_cast<int>(value.get<long long>());
}

}  // namespace korvane
