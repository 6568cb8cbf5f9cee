/*
 * Converts values to and from the text forms used in messages. format_real takes the shortest
 * scientific form from to_chars, splits it into digits and a decimal exponent, and places the
 * decimal point itself. parse_real and parse_integer use from_chars and accept only a whole text.
 * lower_case and is_utf8 go through ICU.
 */
#include "korvane/utils/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

namespace korvane {

std::string format_real(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";

  // to_chars in scientific form gives the shortest round-trip digits and the decimal exponent.
  char buffer[64];
  // The sign is added separately from signbit, so -0.0 becomes "-0.0".
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                    std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const auto e_at = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  // Example: 1234.5 gives "1.2345e+03", so digits are "12345" and the exponent is 3.
  const int exponent = std::atoi(std::string(scientific.substr(e_at + 1)).c_str());

  std::string text = std::signbit(value) ? "-" : "";
  // Example: 1.5e-05 stays in exponent form as "1.5e-05", with the exponent padded to two digits.
  if (exponent < -4 || exponent >= 16) {
    text += digits[0];
    if (digits.size() > 1) text += '.' + digits.substr(1);
    const int magnitude = std::abs(exponent);
    text += exponent < 0 ? "e-" : "e+";
    if (magnitude < 10) text += '0';
    text += std::to_string(magnitude);
    return text;
  }
  if (exponent < 0) {
    // Example: 0.00012 has digits "12" and exponent -4, giving "0." plus three zeros plus "12".
    text += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    return text;
  }
  const auto integral = static_cast<std::size_t>(exponent) + 1;
  // Example: 1000 has digits "1" and integral 4, giving "1000.0"; 1234.5 splits into "1234" and
  // "5".
  if (digits.size() <= integral) {
    text += digits + std::string(integral - digits.size(), '0') + ".0";
  } else {
    text += digits.substr(0, integral) + '.' + digits.substr(integral);
  }
  return text;
}

std::string_view format_bool(bool value) { return value ? "True" : "False"; }

std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string text;
  for (const auto& item : texts) {
    // An empty first item adds no separator: join({"", "b"}, ",") gives "b".
    if (!text.empty()) text += separator;
    text += item;
  }
  return text;
}

std::optional<double> parse_real(std::string_view text) {
  if (text == "nan") return std::nan("");
  if (text == "inf" || text == "+inf") return HUGE_VAL;
  if (text == "-inf") return -HUGE_VAL;
  // from_chars refuses a leading plus, so one is stripped first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text, as in "1.2.3", and an out-of-range value also gives
  // nullopt.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<long long> parse_integer(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string lower_case(std::string_view text) {
  std::string lowered;
  // The root locale applies no language-specific tailoring.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lowered);
  return lowered;
}

bool is_utf8(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // A pre-flight conversion: no buffer, only the verdict on every sequence.
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  // With no buffer, valid input ends in U_BUFFER_OVERFLOW_ERROR, or in success when nothing needs
  // converting; ill-formed bytes give a different error.
  return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status);
}

}  // namespace korvane
