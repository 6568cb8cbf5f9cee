/*
 * Tests the YAML reader and writer. It covers how plain scalars resolve to types under YAML 1.1
 * rules, and how quoted and tagged scalars are read. It checks that errors name the file, line and
 * column, and that hostile inputs are stopped: self-referencing aliases, alias expansion, deep
 * nesting and non-scalar keys. It also checks that emitting and then parsing returns equal data of
 * equal types. Values are ordered_json, so every dump comparison also checks key order.
 */
#include "korvane/config/yaml_io.hpp"

#include "korvane/utils/errors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvane {
namespace {

using json = nlohmann::ordered_json;

TEST(ResolvePlainScalar, FollowsYaml11) {
  // Worked cases: "0x1F" is hexadecimal 31 and "017" is octal 15. "1:30" is base 60, giving
  // 1*60+30 = 90. "1_000" drops the underscore, giving 1000. "1." and ".5" are reals, but "1e3"
  // without a dot and sign stays text, as does "09", which is not valid octal.
  const std::pair<const char*, json> cases[] = {
      {"yes", true},
      {"No", false},
      {"ON", true},
      {"off", false},
      {"True", true},
      {"FALSE", false},
      {"~", nullptr},
      {"null", nullptr},
      {"", nullptr},
      {"42", 42},
      {"-7", -7},
      {"+7", 7},
      {"0x1F", 31},
      {"017", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"1:30", 90},
      {"1.5", 1.5},
      {"1.", 1.0},
      {".5", 0.5},
      {"-2.0", -2.0},
      {"1.0e+3", 1000.0},
      {"1:30.5", 90.5},
      {"30.0", 30.0},
      // Beyond the range of a real number: infinity or zero, as other readers give.
      {"1.0e+400", std::numeric_limits<double>::infinity()},
      {"-1.5e+999999999999999999999", -std::numeric_limits<double>::infinity()},
      {"1.0e-400", 0.0},
      {"0.000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000"
       "00001",
       0.0},
      // Forms that YAML 1.1 readers leave as texts.
      {"1e3", "1e3"},
      {"09", "09"},
      {"-.5", "-.5"},
      {"nan", "nan"},
      {"Yes!", "Yes!"},
      {"y", "y"},
      {"nULL", "nULL"},
      {"2024-01-01", "2024-01-01"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
  };
  for (const auto& [text, expected] : cases) {
    const auto value = resolve_plain_scalar(text);
    EXPECT_EQ(value, expected) << text;
    // Checked separately because json compares numbers by value, so 30 and 30.0 would pass the
    // equality above even when read as the wrong type.
    EXPECT_EQ(value.type(), expected.type()) << text;
  }
  // Special reals are tested outside the table, and NaN with isnan, since NaN never equals itself.
  EXPECT_EQ(resolve_plain_scalar(".inf"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(resolve_plain_scalar("-.Inf"), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(resolve_plain_scalar(".NaN").get<double>()));
  // Twenty nines exceed even an unsigned 64-bit integer, about 1.8e19, so this is an error rather
  // than a real or a text.
  EXPECT_THROW(resolve_plain_scalar("99999999999999999999"), ValueError);
  // A long scalar is resolved like a short one, without running out of stack.
  const std::string long_digits(200000, '1');
  // Ending in "x", the long text fits no number form and comes back unchanged. Ending in ".5", it
  // must still be recognised as a real.
  EXPECT_EQ(resolve_plain_scalar(long_digits + "x"), long_digits + "x");
  EXPECT_TRUE(resolve_plain_scalar(long_digits + ".5").is_number_float());
}

TEST(ParseYaml, QuotedScalarsAreTextsAndTagsAreHonoured) {
  // Quotes force text ('yes' and "1") and explicit tags override resolution. So !!str 5 gives "5",
  // !!float 1 gives 1.0, !!int on the quoted '12' gives 12, and !!null on '' gives null. Meanwhile
  // a bare yes still becomes true and an empty value becomes null.
  const auto data = parse_yaml(
      "a: 'yes'\nb: \"1\"\nc: !!str 5\nd: !!float 1\ne: !!int '12'\nf: !!null ''\n"
      "g: yes\nh:\ni: [1, x]\n",
      "test.yaml");
  EXPECT_EQ(data.dump(),
            R"({"a":"yes","b":"1","c":"5","d":1.0,"e":12,"f":null,"g":true,"h":null,"i":[1,"x"]})");
  // A document with no content, even one holding only a comment, parses to null rather than to an
  // empty map.
  EXPECT_TRUE(parse_yaml("", "empty.yaml").is_null());
  EXPECT_TRUE(parse_yaml("# only a comment\n", "empty.yaml").is_null());
}

TEST(ParseYaml, ErrorsNameTheSourceLineAndColumn) {
  const std::pair<const char*, const char*> cases[] = {
      {"a: 1\nb: [1, 2\n",
       "Invalid YAML in f.yaml at line 3, column 1: end of sequence flow not found"},
      {"a: 1\nb: !python/object x\n",
       "Invalid YAML in f.yaml at line 2, column 4: cannot read 'x' with tag !python/object"},
      {"a: 1\n---\nb: 2\n",
       "Invalid YAML in f.yaml at line 2, column 1: expected a single document"},
      {"a: 123456789012345678901\n",
       "Invalid YAML in f.yaml at line 1, column 4: integer out of range: 123456789012345678901"},
      {"a: !!int x\n",
       "Invalid YAML in f.yaml at line 1, column 4: cannot read 'x' with tag "
       "tag:yaml.org,2002:int"},
      {"a: !!python/object:os.system {x: 1}\n",
       "Invalid YAML in f.yaml at line 1, column 4: cannot read a map with tag "
       "tag:yaml.org,2002:python/object:os.system"},
  };
  for (const auto& [text, message] : cases) {
    try {
      // A parse that returns is a failure, and the loop continues with the next case.
      parse_yaml(text, "f.yaml");
      ADD_FAILURE() << "accepted " << text;
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
}

// A billion values from a few hundred bytes, when aliases are expanded.
std::string alias_bomb() {
  // The first level anchors a list of nine strings.
  std::string text =
      "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  for (char level = 'b'; level <= 'i'; ++level) {
    // level - 1 names the previous anchor, so level 'b' refers to *a.
    const std::string alias = std::string("*") + static_cast<char>(level - 1);
    text += std::string(1, level) + ": &" + level + " [";
    // A comma goes before every alias except the first.
    for (int i = 0; i < 9; ++i) text += (i ? "," : "") + alias;
    text += "]\n";
  }
  return text;
}

TEST(ParseYaml, HostileDocumentsEndInAnErrorNamingThePlace) {
  // Column numbers point at the offending token. In "lidar: &a [*a]" the alias starts at column
  // 12, and in the map form at column 15. Sixty-five opening brackets exceed the 64-level limit at
  // the 65th bracket. A "?" complex key holding a list is refused.
  const std::pair<std::string, const char*> cases[] = {
      {"lidar: &a [*a]\n",
       "Invalid YAML in f.yaml at line 1, column 12: an alias may not refer to a node that "
       "contains it"},
      {"lidar: &a {x: *a}\n",
       "Invalid YAML in f.yaml at line 1, column 15: an alias may not refer to a node that "
       "contains it"},
      {",", "Invalid YAML in f.yaml at line 1, column 1: unexpected ','"},
      {"\"lidar\",\n", "Invalid YAML in f.yaml at line 1, column 8: unexpected ','"},
      {alias_bomb(),
       "Invalid YAML in f.yaml at line 7, column 8: more than 1000000 values (aliases expanded)"},
      {std::string(65, '[') + std::string(65, ']'),
       "Invalid YAML in f.yaml at line 1, column 65: nested deeper than 64 levels"},
      {"? [a]\n: 1\n",
       "Invalid YAML in f.yaml at line 1, column 3: a mapping key must be a scalar"},
  };
  for (const auto& [text, message] : cases) {
    try {
      parse_yaml(text, "f.yaml");
      ADD_FAILURE() << "accepted " << text;
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
}

TEST(ParseYaml, AliasesAreCopiedAndRepeatedKeysKeepTheirPlaceWithTheLastValue) {
  // Worked: b gets the whole map anchored at a. The alias *s used as a key gives the key "v". The
  // repeated key a keeps its first position but takes the last value, 0.
  EXPECT_EQ(parse_yaml("a: &x {k: [1, 2]}\nb: *x\nc: &s v\n*s : 3\na: 0\n", "f.yaml").dump(),
            R"({"a":0,"b":{"k":[1,2]},"c":"v","v":3})");
  // Exactly 64 levels is within the limit and dumps back unchanged.
  EXPECT_EQ(parse_yaml(std::string(64, '[') + std::string(64, ']'), "f.yaml").dump(),
            std::string(64, '[') + std::string(64, ']'));
}

TEST(ParseYaml, ReadsAHundredThousandKeys) {
  std::string text;
  constexpr int KEYS = 100000;
  for (int i = 0; i < KEYS; ++i)
    text += "key" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  // All 100,000 keys must be read, in insertion order, with key0 first and key99999 holding 99999.
  const auto data = parse_yaml(text, "f.yaml");
  ASSERT_EQ(data.size(), static_cast<std::size_t>(KEYS));
  EXPECT_EQ(data.begin().key(), "key0");
  EXPECT_EQ(data["key99999"], 99999);
}

TEST(EmitYaml, ReadsBackEqual) {
  // Each text could be read back as something else if written bare. That includes a boolean, null,
  // number, date, merge key or comment, a flow collection, or text with its edge spaces trimmed.
  // The writer must quote each so the round trip gives text again.
  const json texts = {"yes",
                      "No",
                      "on",
                      "123",
                      "-7",
                      "1e3",
                      "1.5",
                      ".5",
                      "~",
                      "null",
                      "",
                      "???",
                      "2024-01-01",
                      "0x10",
                      "0o17",
                      "1:30",
                      "<<",
                      "=",
                      "-",
                      " lead",
                      "trail ",
                      "a: b",
                      "#x",
                      "x #y",
                      "line\nbreak",
                      "'quoted'",
                      "[1]",
                      "{a}",
                      "é ü",
                      "/dev/ttyUSB0",
                      "camera/base_front",
                      "192.168.11.2",
                      "nan",
                      "inf",
                      "y",
                      "N"};
  // Reals with integral values, such as 30.0, 1e16 and -0.0, must come back as reals, and integers
  // must stay integers. Equality alone would not show this, hence the type loop below.
  const json data = {
      {"texts", texts},
      {"numbers", {30.0, 0.3, 1e16, 1.5e-7, -0.0, 1e300, 640, -1, 0, 1000000}},
      {"flags", {true, false}},
      {"absent", nullptr},
      {"nested", {{"deeper", {{"x", 1}}}}},
  };
  const auto text = emit_yaml(data);
  const auto back = parse_yaml(text, "round-trip");
  EXPECT_EQ(back, data) << text;
  for (std::size_t i = 0; i < data["numbers"].size(); ++i) {
    EXPECT_EQ(back["numbers"][i].type(), data["numbers"][i].type()) << i;
  }

  // Infinities and NaN must also survive a round trip.
  const auto special =
      parse_yaml(emit_yaml(json::array({std::numeric_limits<double>::infinity(),
                                        -std::numeric_limits<double>::infinity(), std::nan("")})),
                 "special");
  EXPECT_EQ(special[0], std::numeric_limits<double>::infinity());
  EXPECT_EQ(special[1], -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(special[2].get<double>()));
}

TEST(EmitYaml, QuotesExactlyTheTextsAnyReaderWouldTakeForAnotherType) {
  // Each is written in double quotes. That includes "y", which resolve_plain_scalar above leaves
  // as text, because the test requires quoting any text some reader would take for another type.
  for (const char* text :
       {"yes", "y", "Off", "123", "0o17", "1e3", "-.5", "~", "null", "", "2024-01-01", "<<"}) {
    EXPECT_EQ(emit_yaml(text), "\"" + std::string(text) + "\"\n") << text;
  }
  // Slashes, dots, question marks, and a word that only begins like a boolean need no quotes.
  for (const char* text :
       {"camera/head", "HD1080", "192.168.11.2", "???", "rplidar", "yesterday"}) {
    EXPECT_EQ(emit_yaml(text), std::string(text) + "\n") << text;
  }
}

TEST(EmitYaml, WritesBlockStyleWithRealsNullsAndKeyOrder) {
  // Parsing as ordered_json keeps "z" before "a". The expected text shows 30.0 keeping its decimal
  // point and null written out. It also shows the key "on" quoted, since bare it would read as a
  // boolean.
  const json data = json::parse(R"({"z": {"fps": 30.0, "port": null, "on": true}, "a": "x"})");
  EXPECT_EQ(emit_yaml(data), "z:\n  fps: 30.0\n  port: null\n  \"on\": true\na: x\n");
}

}  // namespace
}  // namespace korvane
