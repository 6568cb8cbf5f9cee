/*
 * Tests SensorConfig and its two enums. It covers enum numbering and name rendering, defaults, and
 * how validate() derives a topic from the name. It also covers how validate() rejects a bad rate
 * or QoS value, checking in a fixed order. A derived config extends validate() with its own steps,
 * and publisher_qos maps the record to an ordered QoS object. Parameterised suites supply the
 * topic and invalid-value cases.
 */
#include <gtest/gtest.h>

#include <limits>

#include "korvane/core.hpp"
#include "korvane/utils/errors.hpp"

namespace korvane {
namespace {

TEST(SensorEnums, ValuesAndRenderings) {
  // Both enums number their members from 1, not 0.
  EXPECT_EQ(static_cast<int>(SensorType::CAMERA_RGB), 1);
  EXPECT_EQ(static_cast<int>(SensorType::TACTILE), 7);
  EXPECT_EQ(static_cast<int>(SensorStatus::UNINITIALIZED), 1);
  EXPECT_EQ(static_cast<int>(SensorStatus::ERROR), 5);
  EXPECT_EQ(static_cast<int>(SensorStatus::STOPPED), 6);
  EXPECT_EQ(enum_name(SensorStatus::READY), "READY");
  // The qualified form is the one start() uses in its refusal message, such as
  // "SensorStatus.RUNNING".
  EXPECT_EQ(enum_qualified(SensorStatus::READY), "SensorStatus.READY");
  EXPECT_EQ(enum_name(SensorType::LIDAR), "LIDAR");
  EXPECT_EQ(enum_qualified(SensorType::LIDAR), "SensorType.LIDAR");
  EXPECT_EQ(enum_from_name<SensorType>("FORCE_TORQUE"), SensorType::FORCE_TORQUE);
}

TEST(SensorConfig, DefaultsOfTheOptionalFields) {
  // Only the name and the type are given; every other field keeps its default.
  SensorConfig config("lidar", SensorType::LIDAR);
  EXPECT_TRUE(config.enable);
  EXPECT_EQ(config.rate_hz, 0.0);
  EXPECT_EQ(config.topic, "");
  EXPECT_FALSE(config.qos_reliable);
  EXPECT_EQ(config.qos_priority, "data");
  EXPECT_EQ(config.qos_congestion, "drop");
  EXPECT_TRUE(config.metadata.is_object());
  EXPECT_TRUE(config.metadata.empty());
}

struct TopicCase {
  std::string name;
  std::string topic;
  std::string expected;
};

class SensorConfigTopic : public ::testing::TestWithParam<TopicCase> {};

TEST_P(SensorConfigTopic, IsDerivedFromTheNameOnlyWhenEmpty) {
  SensorConfig config(GetParam().name, SensorType::CAMERA_RGB);
  config.topic = GetParam().topic;
  // validate() fills the topic only when it is empty, lowercasing the name and turning spaces into
  // underscores, so "Front Camera" gives "front_camera". A topic already set is kept exactly, and
  // an empty name gives an empty topic.
  config.validate();
  EXPECT_EQ(config.topic, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SensorConfigTopic,
    ::testing::Values(TopicCase{"Front Camera", "", "front_camera"},
                      TopicCase{"Lidar", "", "lidar"},
                      TopicCase{"x", "/robot/Cam 1", "/robot/Cam 1"}, TopicCase{"", "", ""},
                      // Only spaces become underscores; other white space stays.
                      TopicCase{"A\tB  C", "", "a\tb__c"},
                      // Unicode case rules: full mappings and the final sigma.
                      TopicCase{"\u00c4rger \u00d6L", "", "\u00e4rger_\u00f6l"},
                      TopicCase{"\u039f\u0394\u039f\u03a3", "", "\u03bf\u03b4\u03bf\u03c2"},
                      TopicCase{"\u0130", "", "i\u0307"}));

struct InvalidCase {
  double rate_hz;
  std::string qos_priority;
  std::string qos_congestion;
  std::string message;
};

class SensorConfigInvalid : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(SensorConfigInvalid, ReportsTheFirstBadValue) {
  const auto& c = GetParam();
  SensorConfig config("camera", SensorType::CAMERA_RGB);
  config.rate_hz = c.rate_hz;
  config.qos_priority = c.qos_priority;
  config.qos_congestion = c.qos_congestion;
  try {
    // Checks run on rate first, then priority, then congestion, and only the first bad value is
    // reported. "urgent" with "Drop" names the priority, and -1.0 with "urgent" names the rate.
    config.validate();
    FAIL() << "no error";
  } catch (const ValueError& error) {
    EXPECT_EQ(error.what(), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SensorConfigInvalid,
    ::testing::Values(InvalidCase{-2.0, "data", "drop", "Invalid rate_hz: -2.0, must be >= 0"},
                      InvalidCase{-0.5, "data", "drop", "Invalid rate_hz: -0.5, must be >= 0"},
                      InvalidCase{-std::numeric_limits<double>::infinity(), "data", "drop",
                                  "Invalid rate_hz: -inf, must be >= 0"},
                      InvalidCase{0.0, "DATA", "drop", "Invalid qos_priority: DATA"},
                      InvalidCase{0.0, "", "drop", "Invalid qos_priority: "},
                      InvalidCase{0.0, "data", "Drop", "Invalid qos_congestion: Drop"},
                      InvalidCase{0.0, "urgent", "Drop", "Invalid qos_priority: urgent"},
                      InvalidCase{-1.0, "urgent", "drop", "Invalid rate_hz: -1.0, must be >= 0"}));

TEST(SensorConfig, AcceptsEveryAllowedValue) {
  // Four priorities times two congestion modes give eight combinations, all of which must pass.
  for (const char* priority : {"real_time", "data_high", "data", "data_low"}) {
    for (const char* congestion : {"drop", "block"}) {
      SensorConfig config("camera", SensorType::CAMERA_RGB);
      config.qos_priority = priority;
      config.qos_congestion = congestion;
      EXPECT_NO_THROW(config.validate()) << priority << " " << congestion;
    }
  }
}

// A derived record runs the base steps first, then its own, once.
struct RangeConfig : SensorConfig {
  using SensorConfig::SensorConfig;
  double max_range = 12.0;
  int validations = 0;
  void validate() override {
    // Running the base step first means the topic is already derived when the derived step runs.
    SensorConfig::validate();
    ++validations;
    // A rate of zero passes the base check and is then replaced by 10 Hz, so a derived type can
    // give its own default.
    if (rate_hz == 0) rate_hz = 10.0;
  }
};

TEST(SensorConfig, DerivedValidationExtendsTheBaseSteps) {
  RangeConfig config("Rear Lidar", SensorType::LIDAR);
  config.max_range = 8.0;
  // The result still carries the derived fields. That shows the override ran, exactly once, and
  // that max_range 8.0 was kept.
  auto validated = make_validated(config);
  EXPECT_EQ(validated->topic, "rear_lidar");
  EXPECT_EQ(validated->rate_hz, 10.0);
  EXPECT_EQ(validated->validations, 1);
  EXPECT_EQ(validated->max_range, 8.0);
}

TEST(PublisherQos, KeysInOrderFromTheRecord) {
  SensorConfig config("camera", SensorType::CAMERA_RGB);
  // reliability comes from the boolean qos_reliable: false gives best_effort and true gives
  // reliable. Keys appear in the order reliability, congestion_control, priority.
  EXPECT_EQ(publisher_qos(config).dump(),
            R"({"reliability":"best_effort","congestion_control":"drop","priority":"data"})");
  config.qos_reliable = true;
  config.qos_congestion = "block";
  config.qos_priority = "real_time";
  EXPECT_EQ(publisher_qos(config).dump(),
            R"({"reliability":"reliable","congestion_control":"block","priority":"real_time"})");
}

}  // namespace
}  // namespace korvane
