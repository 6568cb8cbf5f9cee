/*
 * Checks number formatting, strict number parsing, and enum names read through an EnumTraits
 * specialisation.
 */
#include "korvane/utils/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvane {
namespace {

// Exponent form starts between 1e15 and 1e16 on the large side and between 0.0001 and 0.00001 on
// the small side. The exponent has a sign and at least two digits, and whole values keep a
// trailing .0.
TEST(FormatReal, MatchesTheShortestRoundTripFormWithAFraction) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.0, "-2.0"},
      {1000.0, "1000.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.25e16, "1.25e+16"},
      {1e300, "1e+300"},
      {123456.789, "123456.789"},
      {0.30000000000000004, "0.30000000000000004"},
      {10.0 / 3.0, "3.3333333333333335"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_real(value), text) << text;
  EXPECT_EQ(format_real(std::nan("")), "nan");
}

TEST(ParseNumbers, ConsumeTheWholeText) {
  EXPECT_EQ(parse_real("1.5"), 1.5);
  EXPECT_EQ(parse_real("-2"), -2.0);
  EXPECT_EQ(parse_real("1e3"), 1000.0);
  EXPECT_TRUE(std::isinf(*parse_real("inf")));
  EXPECT_TRUE(std::isnan(*parse_real("nan")));
  // The whole text must be a number: an empty string, a leading space or trailing characters all
  // give nullopt.
  for (const char* bad : {"", "1.2.3", "1.5x", " 1", "x"}) EXPECT_FALSE(parse_real(bad)) << bad;
  EXPECT_EQ(parse_integer("-1"), -1);
  EXPECT_EQ(parse_integer("+7"), 7);
  for (const char* bad : {"", "1.0", "12a", "0x10"}) EXPECT_FALSE(parse_integer(bad)) << bad;
}

enum class Colour { RED = 1, GREEN, BLUE };

}  // namespace

// The specialisation has to sit in namespace korvane, where the template is declared, and not
// inside the anonymous namespace. That is why the anonymous namespace is closed around it.
template <>
struct EnumTraits<Colour> {
  static constexpr std::string_view type_name = "Colour";
  static constexpr std::array<std::string_view, 3> names = {"RED", "GREEN", "BLUE"};
};

namespace {

TEST(EnumText, NamesQualifiesAndParsesMembers) {
  EXPECT_EQ(enum_name(Colour::GREEN), "GREEN");
  EXPECT_EQ(enum_qualified(Colour::BLUE), "Colour.BLUE");
  EXPECT_EQ(enum_from_name<Colour>("RED"), Colour::RED);
  // Names match case-sensitively.
  EXPECT_FALSE(enum_from_name<Colour>("red"));
  EXPECT_EQ(format_bool(true), "True");
  EXPECT_EQ(format_bool(false), "False");
}

}  // namespace
}  // namespace korvane
