/*
 * Tests the JSON5 reader and the bus configuration built on it. parse_json5 turns text into an
 * ordered JSON value, or throws Error whose message starts with the given source name and the line
 * of the first fault. Config::from_json5 reads mode, endpoints and max_frame_size from that value,
 * and from_environment loads the file named by QUILNET_ZENOH_CONFIG. Endpoint checks also pin how
 * one configured endpoint expands to a separate address per Plane.
 */
#include <cmath>
#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bus_fixture.hpp"
#include "quilnet/config.hpp"
#include "quilnet/error.hpp"
#include "quilnet/json5.hpp"

namespace quilnet {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// One well-formed input and the value it must parse to; expected is ordered_json, so equality also
// checks key order.
struct Json5Case {
  const char* text;
  Json expected;
};

TEST(Json5, ReadsTheSubsetThatConfigurationFilesUse) {
  const std::vector<Json5Case> cases{
      {R"({"mode": "peer"})", Json{{"mode", "peer"}}},
      {"{mode: 'router'}", Json{{"mode", "router"}}},
      {"// comment\n{ /* inline */ a: 1, // after\n}", Json{{"a", 1}}},
      {"{a: [1, 2, 3,], b: {c: 'x',},}", Json{{"a", {1, 2, 3}}, {"b", {{"c", "x"}}}}},
      {"{z: 1, a: 2, m: 3}", Json{{"z", 1}, {"a", 2}, {"m", 3}}},
      {"{h: 0x1F, n: -0x10, p: +5, d: .5, t: 5., e: 1e3}",
       Json{{"h", 31}, {"n", -16}, {"p", 5}, {"d", 0.5}, {"t", 5.0}, {"e", 1000.0}}},
      {R"({s: 'it\'s "quoted"', u: "\u00e9\n"})",
       Json{{"s", "it's \"quoted\""}, {"u", "\xc3\xa9\n"}}},
      {"{$id: null, _x: true, y2: false}", Json{{"$id", nullptr}, {"_x", true}, {"y2", false}}},
      {"[]", Json::array()},
      {"  \"text\"  ", Json("text")},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(parse_json5(entry.text, "case"), entry.expected) << entry.text;
  }
  // Infinity and NaN are checked outside the table because NaN never compares equal, not even to
  // itself.
  EXPECT_TRUE(std::isinf(parse_json5("-Infinity", "case").get<double>()));
  EXPECT_TRUE(std::isnan(parse_json5("NaN", "case").get<double>()));
}

// Bad input with the message it must raise, matched exactly for JSON5 and as a substring for
// Config.
struct BadCase {
  const char* text;
  const char* message;
};

TEST(Json5, NamesTheSourceAndTheLineOfTheFirstFault) {
  const std::vector<BadCase> cases{
      {"{\n  mode: 'peer'\n  listen: {}\n}", "bus.json5: line 3: expected ',' or '}'"},
      {"{\n  a: 'open\n}", "bus.json5: line 2: line break inside a string"},
      {"{a: [1, 2}", "bus.json5: line 1: expected ',' or ']'"},
      {"{\n\n/* never closed", "bus.json5: line 3: comment never closed"},
      {"{a: 1} trailing", "bus.json5: line 1: unexpected text after the value"},
      {"", "bus.json5: line 1: unexpected end of text"},
      {"{a: tru}", "bus.json5: line 1: unexpected word 'tru'"},
      {"{a: 0x}", "bus.json5: line 1: hexadecimal number without digits"},
      {"{a: 1e}", "bus.json5: line 1: number with an empty exponent"},
      {"{: 1}", "bus.json5: line 1: expected a key or '}'"},
  };
  for (const auto& entry : cases) {
    try {
      parse_json5(entry.text, "bus.json5");
      // Reached only when parsing threw nothing.
      ADD_FAILURE() << "accepted: " << entry.text;
    } catch (const Error& error) {
      EXPECT_EQ(std::string(error.what()), entry.message) << entry.text;
    }
  }
}

TEST(Json5, RefusesNestingWithoutEnd) {
  // Ten thousand open brackets must end in an Error rather than a crash from deep recursion.
  EXPECT_THROW(parse_json5(std::string(10000, '['), "deep"), Error);
}

TEST(Config, ReadsModeAndEndpoints) {
  // scouting is not read by Config; unknown keys are skipped rather than refused.
  const auto config = Config::from_json5(R"({
    mode: "router",
    connect: { endpoints: ["tcp/10.0.0.2:7600"] },
    listen: { endpoints: ["tcp/0.0.0.0:7700", "unixsock-stream/tmp/bus"] },
    scouting: { multicast: { enabled: false } },  // not ours: ignored
    max_frame_size: 1048576,
  })",
                                         "robot.json5");
  EXPECT_EQ(config.mode, "router");
  EXPECT_EQ(config.max_frame_size, 1048576);
  EXPECT_EQ(config.client_endpoint().address(Plane::subscribe), "tcp://10.0.0.2:7600");
  ASSERT_EQ(config.router_endpoints().size(), 2u);
  EXPECT_EQ(config.router_endpoints()[0].address(Plane::query), "tcp://0.0.0.0:7703");
  EXPECT_EQ(config.router_endpoints()[1].address(Plane::publish_block), "ipc://tmp/bus.2");
}

TEST(Config, DefaultsToTheLoopbackEndpoint) {
  const Config config;
  EXPECT_EQ(config.mode, "peer");
  // 64 << 20 is 67108864 bytes, 64 MiB.
  EXPECT_EQ(config.max_frame_size, 64 << 20);
  EXPECT_EQ(config.client_endpoint().text, "tcp/127.0.0.1:7600");
  EXPECT_EQ(config.client_endpoint().address(Plane::publish_drop), "tcp://127.0.0.1:7601");
  // A router without listen endpoints serves where its clients connect.
  EXPECT_EQ(Config::for_endpoint("tcp/127.0.0.1:9000").router_endpoints().front().port, 9000);
}

TEST(Config, RefusesEndpointsItCannotServe) {
  // 65534 is refused although it is a legal port by itself; adding the query plane's offset of 3
  // would give 65537, past 65535.
  const std::vector<BadCase> cases{
      {"{connect: {endpoints: ['udp/10.0.0.1:7447']}}",
       "unsupported endpoint kind 'udp' in 'udp/10.0.0.1:7447'"},
      {"{listen: {endpoints: ['quic/[::]:7447']}}", "unsupported endpoint kind 'quic'"},
      {"{listen: {endpoints: ['tcp/localhost']}}", "needs a host and a port"},
      {"{listen: {endpoints: ['tcp/localhost:65534']}}", "port out of range"},
      {"{listen: {endpoints: ['tcp/localhost:x1']}}", "bad port"},
      {"{listen: {endpoints: 'tcp/localhost:7600'}}", "'listen.endpoints' must be a list of texts"},
      {"{mode: 'client', connect: {endpoints: [7]}}",
       "'connect.endpoints' must be a list of texts"},
      {"{mode: 'satellite'}", "unsupported mode 'satellite'"},
      {"{max_frame_size: 0}", "'max_frame_size' must be a whole number of bytes, at least 1"},
      {"{max_frame_size: 1.5e6}", "'max_frame_size' must be a whole number of bytes, at least 1"},
      {"{max_frame_size: '64M'}", "'max_frame_size' must be a whole number of bytes, at least 1"},
  };
  for (const auto& entry : cases) {
    try {
      Config::from_json5(entry.text, "robot.json5");
      ADD_FAILURE() << "accepted: " << entry.text;
    } catch (const Error& error) {
      // Every message must carry the file name followed by ': ', while the rest may add context
      // such as the full endpoint text.
      EXPECT_THAT(error.what(), HasSubstr("robot.json5: ")) << entry.text;
      EXPECT_THAT(error.what(), HasSubstr(entry.message)) << entry.text;
    }
  }
}

class ConfigFromEnvironment : public testing::BusTest {
 protected:
  // Clears the variable after each test so no later test reads a path set here.
  void TearDown() override { ::unsetenv("QUILNET_ZENOH_CONFIG"); }
};

TEST_F(ConfigFromEnvironment, UnsetOrEmptyGivesTheDefaults) {
  ::unsetenv("QUILNET_ZENOH_CONFIG");
  // An unset variable and an empty one both fall back to the built-in defaults.
  EXPECT_EQ(Config::from_environment().client_endpoint().text, "tcp/127.0.0.1:7600");
  ::setenv("QUILNET_ZENOH_CONFIG", "", 1);
  EXPECT_EQ(Config::from_environment().client_endpoint().text, "tcp/127.0.0.1:7600");
}

TEST_F(ConfigFromEnvironment, ANameThatIsNotAFileIsRefusedNamingIt) {
  // A missing path and a directory are refused with different reasons, each message naming the
  // path and the variable.
  const std::vector<std::pair<std::filesystem::path, std::string>> cases{
      {folder() / "absent.json5", "does not exist"}, {folder(), "is not a file"}};
  for (const auto& [path, reason] : cases) {
    ::setenv("QUILNET_ZENOH_CONFIG", path.c_str(), 1);
    try {
      Config::from_environment();
      ADD_FAILURE() << "accepted " << path;
    } catch (const Error& error) {
      EXPECT_EQ(std::string(error.what()), "the bus configuration file " + path.string() +
                                               " named by QUILNET_ZENOH_CONFIG " + reason);
    }
  }
}

TEST_F(ConfigFromEnvironment, ReadsTheNamedFileAndReportsItsFaults) {
  const auto good = write_config("{connect: {endpoints: ['tcp/127.0.0.1:9100']}}", "good.json5");
  ::setenv("QUILNET_ZENOH_CONFIG", good.c_str(), 1);
  EXPECT_EQ(Config::from_environment().client_endpoint().port, 9100);
  // source keeps the path exactly as the variable gave it.
  EXPECT_EQ(Config::from_environment().source, good.string());

  const auto bad = write_config("{\n  connect: {endpoints: ['tcp/127.0.0.1:9100'],\n", "bad.json5");
  ::setenv("QUILNET_ZENOH_CONFIG", bad.c_str(), 1);
  try {
    Config::from_environment();
    FAIL() << "accepted an unfinished file";
  } catch (const Error& error) {
    EXPECT_EQ(std::string(error.what()), bad.string() + ": line 3: expected a key or '}'");
  }
}

}  // namespace
}  // namespace quilnet
