/*
 * Checks how the robot name and robot model are read from the environment. Each test sets
 * ROBOT_NAME and ROBOT_MODEL through a ScopedEnv, which puts the old values back at scope end. A
 * LogCapture records the log lines, so the result and every line, level and text, are compared
 * together. get_robot_model runs once per ModelCase row, and get_robot_model_or_default is checked
 * as a layer on top of it.
 */
#include "korvane/utils/os_utils.hpp"

#include <gtest/gtest.h>

#include "tests/korvane/utils/scoped_env.hpp"
#include "tests/support/log_capture.hpp"

namespace korvane {
namespace {

using testing::LogCapture;
using testing::LogLine;
using testing::ScopedEnv;
namespace level = spdlog::level;

using Env = std::optional<std::string>;

// Only an unset variable gives the fallback "robot". An empty value is returned as it is, and any
// other value passes through without being checked.
TEST(GetRobotName, EnvironmentOrRobot) {
  ScopedEnv env;
  env.set("ROBOT_NAME", std::nullopt);
  EXPECT_EQ(get_robot_name(), "robot");
  env.set("ROBOT_NAME", "");
  EXPECT_EQ(get_robot_name(), "");
  env.set("ROBOT_NAME", "rz/tq0123456789");
  EXPECT_EQ(get_robot_name(), "rz/tq0123456789");
}

// One row of the table. A nullopt variable is removed rather than set empty. expected is nullopt
// when no model can be decided. logs lists every line the call must write, in order.
struct ModelCase {
  Env robot_model;
  Env robot_name;
  std::optional<std::string> expected;
  std::vector<LogLine> logs;
};

class GetRobotModel : public ::testing::TestWithParam<ModelCase> {};

// The capture starts only after the variables are set, so the comparison covers exactly what this
// one call writes. An empty logs vector in a row means the call must write nothing.
TEST_P(GetRobotModel, DecidesAndLogsOnce) {
  const auto& c = GetParam();
  ScopedEnv env;
  env.set("ROBOT_MODEL", c.robot_model);
  env.set("ROBOT_NAME", c.robot_name);
  LogCapture capture;
  EXPECT_EQ(get_robot_model(), c.expected);
  EXPECT_EQ(capture.lines(), c.logs);
}

// The debug line expected when the model comes from ROBOT_NAME. The name goes in verbatim, so an
// accepted trailing line feed also shows up inside the message.
LogLine derived(const std::string& model, const std::string& name) {
  return {level::debug, "Derived robot model: " + model + " from robot name: " + name};
}
LogLine unrecognized(const std::string& name) {
  return {level::warn, "Robot name format not recognized: " + name};
}
// Expected for unset variables and for empty ones alike, because an empty value of either variable
// counts as not set here.
const LogLine NEITHER{level::debug, "Neither ROBOT_MODEL nor ROBOT_NAME env vars are set"};

// Each row reads ROBOT_MODEL, ROBOT_NAME, expected model, log lines. A name without a dash suffix
// yields 1, so rz/tq0123456789 gives tovi-1, while a suffix is copied as written: -007 gives
// tovi-007. Nine or eleven characters after the abbreviation fail the shape check. An uppercase TQ
// passes that check and fails only the abbreviation lookup. An uppercase RZ, an empty, uppercase
// or mixed suffix, a trailing space or two line feeds fail the shape check.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetRobotModel,
    ::testing::Values(
        // ROBOT_MODEL wins unchanged, whatever it says.
        ModelCase{"tovi-9", "rz/tq0123456789-3", "tovi-9", {}},
        ModelCase{" Any Text ", std::nullopt, " Any Text ", {}},
        // An empty ROBOT_MODEL counts as not set.
        ModelCase{"", "rz/tq0123456789", "tovi-1", {derived("tovi-1", "rz/tq0123456789")}},
        ModelCase{std::nullopt, std::nullopt, std::nullopt, {NEITHER}},
        ModelCase{std::nullopt, "", std::nullopt, {NEITHER}},
        ModelCase{"", "", std::nullopt, {NEITHER}},
        ModelCase{
            std::nullopt, "rz/tq0123456789-3", "tovi-3", {derived("tovi-3", "rz/tq0123456789-3")}},
        ModelCase{std::nullopt,
                  "rz/tq0123456789-007",
                  "tovi-007",
                  {derived("tovi-007", "rz/tq0123456789-007")}},
        ModelCase{std::nullopt,
                  "rz/tq0123456789-rc2",
                  "tovi-rc2",
                  {derived("tovi-rc2", "rz/tq0123456789-rc2")}},
        ModelCase{
            std::nullopt, "rz/tqABCDEFGHIJ", "tovi-1", {derived("tovi-1", "rz/tqABCDEFGHIJ")}},
        // One line feed may end the name; the log shows it.
        ModelCase{std::nullopt,
                  "rz/tq0123456789-3\n",
                  "tovi-3",
                  {derived("tovi-3", "rz/tq0123456789-3\n")}},
        // Any script's decimal digits form a suffix (Arabic-Indic three).
        ModelCase{std::nullopt,
                  "rz/tq0123456789-\u0663",
                  "tovi-\u0663",
                  {derived("tovi-\u0663", "rz/tq0123456789-\u0663")}},
        ModelCase{std::nullopt,
                  "rz/TQ0123456789",
                  std::nullopt,
                  {{level::warn, "Unknown robot model abbreviation: TQ"}}},
        ModelCase{std::nullopt,
                  "rz/xx0123456789",
                  std::nullopt,
                  {{level::warn, "Unknown robot model abbreviation: xx"}}},
        ModelCase{std::nullopt, "rz/tq012345678", std::nullopt, {unrecognized("rz/tq012345678")}},
        ModelCase{
            std::nullopt, "rz/tq01234567890", std::nullopt, {unrecognized("rz/tq01234567890")}},
        ModelCase{
            std::nullopt, "rz/tq0123456789-", std::nullopt, {unrecognized("rz/tq0123456789-")}},
        ModelCase{
            std::nullopt, "rz/tq0123456789-rc", std::nullopt, {unrecognized("rz/tq0123456789-rc")}},
        ModelCase{std::nullopt,
                  "rz/tq0123456789-RC2",
                  std::nullopt,
                  {unrecognized("rz/tq0123456789-RC2")}},
        ModelCase{std::nullopt, "RZ/tq0123456789", std::nullopt, {unrecognized("RZ/tq0123456789")}},
        ModelCase{std::nullopt, "tq0123456789", std::nullopt, {unrecognized("tq0123456789")}},
        ModelCase{std::nullopt,
                  "rz/tq012345678\u00e9",
                  std::nullopt,
                  {unrecognized("rz/tq012345678\u00e9")}},
        ModelCase{
            std::nullopt, "rz/tq0123456789-3x", std::nullopt, {unrecognized("rz/tq0123456789-3x")}},
        ModelCase{std::nullopt,
                  "rz/tq0123456789-3\n\n",
                  std::nullopt,
                  {unrecognized("rz/tq0123456789-3\n\n")}},
        ModelCase{
            std::nullopt, "rz/tq0123456789 ", std::nullopt, {unrecognized("rz/tq0123456789 ")}}));

// With both variables unset, get_robot_model logs NEITHER and decides nothing. The default tovi-1
// is then returned, followed by an info line naming it.
TEST(GetRobotModelOrDefault, FallsBackToTheDefaultWithAnInfoLine) {
  ScopedEnv env;
  env.set("ROBOT_MODEL", std::nullopt);
  env.set("ROBOT_NAME", std::nullopt);
  LogCapture capture;
  EXPECT_EQ(get_robot_model_or_default(), "tovi-1");
  EXPECT_EQ(capture.lines(),
            (std::vector<LogLine>{NEITHER, {level::info, "Using default robot model: tovi-1"}}));

  // An unknown abbreviation also leaves the model undecided. Its warning is followed by the
  // fallback line, which names the default passed in.
  env.set("ROBOT_NAME", "rz/TQ0123456789");
  capture.clear();
  EXPECT_EQ(get_robot_model_or_default("tovi-2"), "tovi-2");
  EXPECT_EQ(capture.lines(),
            (std::vector<LogLine>{{level::warn, "Unknown robot model abbreviation: TQ"},
                                  {level::info, "Using default robot model: tovi-2"}}));
}

// A decided model is returned with no log line at all, so the info line appears only when the
// default is used.
TEST(GetRobotModelOrDefault, ReturnsAModelWithoutItsOwnLine) {
  ScopedEnv env;
  // ROBOT_NAME is left as the process has it. ROBOT_MODEL takes precedence, so ROBOT_NAME cannot
  // change the result.
  env.set("ROBOT_MODEL", "tovi-9");
  LogCapture capture;
  EXPECT_EQ(get_robot_model_or_default("tovi-1"), "tovi-9");
  EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace korvane
