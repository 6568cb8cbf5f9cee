// BaseSensor driven through its whole lifecycle over the real bus, with a counter as its device.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "korvane/core.hpp"
#include "korvane/utils/errors.hpp"
#include "quilnet/node.hpp"
#include "quilnet/subscriber.hpp"
#include "tests/korvane/utils/scoped_env.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::wait_until;

// Holds reads back until opened; shared by the test and the sensor, which may outlive the test's
// reference.
class Gate {
 public:
  // Setting the flag under the lock before notifying means a waiter cannot miss it. Once open, the
  // gate lets every later wait through at once.
  void open() {
    std::lock_guard lock(_mutex);
    _open = true;
    _cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(_mutex);
    // The waiting flag is set and announced before blocking, so a test that polls has_waiter knows
    // the read is really parked before it calls stop.
    _waiting = true;
    _cv.notify_all();
    // The predicate covers spurious wakeups and the case where open came before wait.
    _cv.wait(lock, [&] { return _open; });
  }
  bool has_waiter() {
    std::lock_guard lock(_mutex);
    return _waiting;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _cv;
  bool _open = false;
  bool _waiting = false;
};

// What the counter device does on each read.
enum class ReadMode { count, nothing, fail, block_then_count, block_then_fail };

// A sensor whose device is a counter: each read returns the number of reads made so far, published
// as decimal text. Its public accessors expose protected base state for assertions.
class CounterSensor : public BaseSensor {
 public:
  // Held by shared_ptr both here and in the fixture, so the counters and the gate stay valid if
  // the sensor is destroyed on its publishing thread after the test has let go.
  struct Probe {
    std::atomic<ReadMode> mode{ReadMode::count};
    std::atomic<int> hardware_inits{0};
    std::atomic<int> cleanups{0};
    std::atomic<int> reads{0};
    std::atomic<bool> fail_hardware{false};
    std::atomic<bool> destroyed{false};
    Gate gate;
  };

  CounterSensor(std::shared_ptr<SensorConfig> config, std::shared_ptr<Probe> probe)
      : BaseSensor(std::move(config)), _probe(std::move(probe)) {}
  // Lets a test see when the last owner, possibly the publishing thread, released the sensor.
  ~CounterSensor() override { _probe->destroyed = true; }

  bool has_node() const { return _node != nullptr; }
  bool has_publisher() const { return _publisher != nullptr; }
  // Dereferences the node, so call it only after initialize has made one.
  std::string node_namespace() const { return _node->ns(); }
  bool running() const { return _running; }
  bool thread_alive() const { return _publish_thread.is_alive(); }
  // Sets the counters from which stats derives publish_rate.
  void set_counters(std::int64_t count, double last_time) {
    _publish_count = count;
    _last_publish_time = last_time;
  }

 protected:
  void _initialize_hardware() override {
    ++_probe->hardware_inits;
    // Every attempt is counted, even a failing one. The exception leaves initialize, which the
    // failing-device test relies on.
    if (_probe->fail_hardware) throw RuntimeError("device missing");
  }
  std::any _read_data() override {
    // Post-increment: the first read returns 0, then 1, so a subscriber sees "0", "1", "2" in
    // order.
    const int n = _probe->reads++;
    switch (_probe->mode.load()) {
      case ReadMode::count:
        return n;
      case ReadMode::nothing:
        // An empty std::any is how a read reports no sample.
        return {};
      case ReadMode::fail:
        throw RuntimeError("read failed");
      case ReadMode::block_then_count:
        _probe->gate.wait();
        return n;
      case ReadMode::block_then_fail:
        _probe->gate.wait();
        throw RuntimeError("late failure");
    }
    // Reached only for a value outside the listed modes.
    return {};
  }
  quilnet::Bytes _serialize_data(const std::any& data) override {
    // Only int samples reach here in these tests; std::any_cast would throw std::bad_any_cast on
    // anything else.
    const auto text = std::to_string(std::any_cast<int>(data));
    return quilnet::Bytes(text.begin(), text.end());
  }
  void _cleanup_hardware() override { ++_probe->cleanups; }

 private:
  std::shared_ptr<Probe> _probe;
};

// A router of its own on free ports, a configuration file naming it, and a namespace of its own.
class BaseSensorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a private router in its own folder, and a namespace carrying the process id,
    // so concurrent test processes do not see each other's samples.
    _bus.emplace(_folder.path());
    _namespace = "core-test-" + std::to_string(::getpid());
    // The sensor takes its node namespace from ROBOT_NAME, so subscribers must use the same
    // prefix.
    _env.set("ROBOT_NAME", _namespace);
  }
  void TearDown() override { _bus.reset(); }

  // The setter edits the config before validation, so derived values such as the topic follow its
  // changes. Every sensor shares the fixture's probe.
  std::shared_ptr<CounterSensor> make_sensor(const std::function<void(SensorConfig&)>& set = {}) {
    SensorConfig config("Counter", SensorType::IMU);
    if (set) set(config);
    return std::make_shared<CounterSensor>(make_validated(config), _probe);
  }

  std::unique_ptr<quilnet::Subscriber> subscribe(const std::string& topic) {
    auto subscriber =
        std::make_unique<quilnet::Subscriber>(_namespace + "/" + topic, _bus->config());
    // Readiness is awaited before the sensor starts, so the first samples are not missed. Tests
    // then expect "0" first.
    EXPECT_TRUE(subscriber->wait_ready(5s));
    return subscriber;
  }

  testing::TempDir _folder{"korvane-core"};
  testing::ScopedEnv _env;
  std::optional<testing::PrivateBus> _bus;
  std::string _namespace;
  std::shared_ptr<CounterSensor::Probe> _probe = std::make_shared<CounterSensor::Probe>();
};

void expect_start_refused(BaseSensor& sensor, const std::string& state) {
  try {
    sensor.start();
    FAIL() << "start was not refused";
  } catch (const RuntimeError& error) {
    // The message names the current state in qualified form, e.g. "Cannot start sensor in
    // SensorStatus.RUNNING state".
    EXPECT_EQ(error.what(), "Cannot start sensor in SensorStatus." + state + " state");
  }
}

TEST_F(BaseSensorTest, PublishesCountedSamplesOnItsTopicThroughTheLifecycle) {
  LogCapture capture;
  auto sensor = make_sensor();
  EXPECT_EQ(sensor->status(), SensorStatus::UNINITIALIZED);
  EXPECT_FALSE(sensor->is_healthy());
  auto subscriber = subscribe("counter");

  // With the default argument a publisher is also made. Passing false, as a later test does, makes
  // only the node.
  EXPECT_TRUE(sensor->initialize());
  EXPECT_EQ(sensor->status(), SensorStatus::READY);
  EXPECT_TRUE(sensor->is_healthy());
  EXPECT_EQ(sensor->node_namespace(), _namespace);
  sensor->start();
  EXPECT_EQ(sensor->status(), SensorStatus::RUNNING);
  expect_start_refused(*sensor, "RUNNING");

  // Samples arrive in read order starting at zero, so the payloads must be "0", "1" and "2".
  for (int expected = 0; expected < 3; ++expected) {
    const auto sample = subscriber->receive(5s);
    ASSERT_TRUE(sample.has_value());
    EXPECT_EQ(std::string(sample->payload.begin(), sample->payload.end()),
              std::to_string(expected));
  }
  sensor->stop();
  // After stop the loop flag and the thread are both down, and a stopped sensor is no longer
  // healthy.
  EXPECT_EQ(sensor->status(), SensorStatus::STOPPED);
  EXPECT_FALSE(sensor->running());
  EXPECT_FALSE(sensor->thread_alive());
  EXPECT_FALSE(sensor->is_healthy());
  const auto stats = sensor->stats();
  // At least three, not exactly three, because the loop may publish more before stop takes effect.
  EXPECT_GE(stats["publish_count"].get<std::int64_t>(), 3);
  EXPECT_GT(stats["last_publish_time"].get<double>(), 0.0);
  expect_start_refused(*sensor, "STOPPED");

  // shutdown drops the node, runs the device cleanup once and returns to UNINITIALIZED, from which
  // start is refused.
  sensor->shutdown();
  EXPECT_EQ(sensor->status(), SensorStatus::UNINITIALIZED);
  EXPECT_FALSE(sensor->has_node());
  EXPECT_EQ(_probe->cleanups, 1);
  expect_start_refused(*sensor, "UNINITIALIZED");

  // The loop's first line races with "started"; every other line has a fixed place.
  auto messages = capture.messages();
  const auto loop_started =
      std::find(messages.begin(), messages.end(), "Publishing loop started for Counter");
  ASSERT_NE(loop_started, messages.end());
  // With the racing line removed, the remaining lines must appear in exactly this order.
  messages.erase(loop_started);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Initializing sensor: Counter", "Sensor Counter initialized successfully",
                          "Sensor Counter started", "Stopping sensor: Counter",
                          "Publishing loop ended for Counter", "Sensor Counter stopped",
                          "Sensor Counter shutdown complete"}));
}

TEST_F(BaseSensorTest, AStoppedSensorStartsAgainAfterANewInitialize) {
  auto sensor = make_sensor();
  sensor->initialize();
  sensor->start();
  // At least one publish before stopping proves the first run really worked.
  ASSERT_TRUE(wait_until([&] { return sensor->stats()["publish_count"] > 0; }, 10s, 1ms));
  sensor->stop();
  // A stopped sensor must be initialized again before start is accepted. This second initialize
  // runs the device setup again, giving two in all.
  sensor->initialize();
  sensor->start();
  EXPECT_EQ(sensor->status(), SensorStatus::RUNNING);
  const std::int64_t before = sensor->stats()["publish_count"];
  EXPECT_TRUE(wait_until([&] { return sensor->stats()["publish_count"] > before; }, 10s, 1ms));
  sensor->shutdown();
  EXPECT_EQ(_probe->hardware_inits, 2);
}

TEST_F(BaseSensorTest, DisabledSensorOpensNothingAndCannotStart) {
  LogCapture capture;
  auto sensor = make_sensor([](SensorConfig& c) { c.enable = false; });
  // A disabled sensor reports success but goes straight to STOPPED, with no node and no device
  // setup. Its shutdown still runs cleanup and logs completion.
  EXPECT_TRUE(sensor->initialize());
  EXPECT_EQ(sensor->status(), SensorStatus::STOPPED);
  EXPECT_FALSE(sensor->has_node());
  EXPECT_EQ(_probe->hardware_inits, 0);
  expect_start_refused(*sensor, "STOPPED");
  sensor->shutdown();
  EXPECT_EQ(_probe->cleanups, 1);
  EXPECT_EQ(sensor->status(), SensorStatus::UNINITIALIZED);
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"Sensor Counter is disabled",
                                                          "Sensor Counter shutdown complete"}));
}

TEST_F(BaseSensorTest, StopOnlyActsWhenRunningAndShutdownRepeats) {
  LogCapture capture;
  auto sensor = make_sensor();
  // Stop before initialize does nothing and logs nothing. Stop in READY leaves READY.
  sensor->stop();
  EXPECT_EQ(sensor->status(), SensorStatus::UNINITIALIZED);
  EXPECT_TRUE(capture.messages().empty());

  sensor->initialize();
  sensor->stop();
  EXPECT_EQ(sensor->status(), SensorStatus::READY);
  sensor->start();
  sensor->stop();
  // The second stop after a run logs nothing more, yet each shutdown runs cleanup and logs, giving
  // two of each.
  sensor->stop();
  sensor->shutdown();
  sensor->shutdown();
  EXPECT_EQ(_probe->cleanups, 2);
  const auto messages = capture.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Stopping sensor: Counter"), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Sensor Counter shutdown complete"), 2);
}

TEST_F(BaseSensorTest, AFailingDeviceLeavesTheSensorInitializing) {
  _probe->fail_hardware = true;
  auto sensor = make_sensor();
  // The device error leaves initialize, and the status stays INITIALIZING with no node. shutdown
  // still returns the sensor to UNINITIALIZED.
  EXPECT_THROW(sensor->initialize(), RuntimeError);
  EXPECT_EQ(sensor->status(), SensorStatus::INITIALIZING);
  EXPECT_FALSE(sensor->has_node());
  expect_start_refused(*sensor, "INITIALIZING");
  sensor->shutdown();
  EXPECT_EQ(sensor->status(), SensorStatus::UNINITIALIZED);
}

TEST_F(BaseSensorTest, WithoutAPublisherSamplesAreReadAndDropped) {
  auto sensor = make_sensor();
  // With false there is a node but no publisher. The loop keeps reading, more than 100 reads here,
  // but publish_count stays 0.
  EXPECT_TRUE(sensor->initialize(false));
  EXPECT_TRUE(sensor->has_node());
  EXPECT_FALSE(sensor->has_publisher());
  sensor->start();
  EXPECT_TRUE(wait_until([&] { return _probe->reads > 100; }, 10s, 1ms));
  sensor->stop();
  EXPECT_EQ(sensor->stats()["publish_count"], 0);
}

TEST_F(BaseSensorTest, AReadThatReturnsNothingPublishesNothing) {
  _probe->mode = ReadMode::nothing;
  auto sensor = make_sensor();
  sensor->initialize();
  sensor->start();
  // Unpaced, the loop runs as fast as the reads return.
  EXPECT_TRUE(wait_until([&] { return _probe->reads > 1000; }, 10s, 1ms));
  sensor->stop();
  const auto stats = sensor->stats();
  EXPECT_EQ(stats["publish_count"], 0);
  // With nothing published, last_publish_time keeps its initial 0.0.
  EXPECT_EQ(stats["last_publish_time"], 0.0);
}

TEST_F(BaseSensorTest, RateLimitsTheReads) {
  auto sensor = make_sensor([](SensorConfig& c) { c.rate_hz = 20.0; });
  sensor->initialize();
  const auto started = std::chrono::steady_clock::now();
  sensor->start();
  // Five reads at 20 Hz take at least about 0.2 s of pacing.
  ASSERT_TRUE(wait_until([&] { return _probe->reads >= 5; }, 10s, 1ms));
  sensor->stop();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // A limiter can make the loop slower, never faster: the count bounds the reads, not the time.
  EXPECT_LE(_probe->reads, 20.0 * elapsed + 2);
  // target_rate reports the configured rate.
  EXPECT_EQ(sensor->stats()["target_rate"], 20.0);
}

TEST_F(BaseSensorTest, ALoopThatThrowsMovesTheSensorToError) {
  _probe->mode = ReadMode::fail;
  auto sensor = make_sensor();
  sensor->initialize();
  ::testing::internal::CaptureStderr();
  sensor->start();
  ASSERT_TRUE(wait_until([&] { return sensor->status() == SensorStatus::ERROR; }, 10s, 1ms));
  // The status turns to ERROR before the thread has exited, hence a second wait.
  ASSERT_TRUE(wait_until([&] { return !sensor->thread_alive(); }, 10s, 1ms));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("Exception in thread Sensor-Counter:\nRuntimeError: read failed"),
            std::string::npos)
      << printed;
  EXPECT_FALSE(sensor->is_healthy());
  const auto stats = sensor->stats();
  EXPECT_EQ(stats["status"], "ERROR");
  // The loop ends at the first exception, so exactly one error is counted and its text kept.
  EXPECT_EQ(stats["error_count"], 1);
  EXPECT_EQ(stats["error_message"], "read failed");
  EXPECT_EQ(stats["publish_count"], 0);

  // stop does not clear ERROR and start is refused. Only a fresh initialize leads back to a state
  // that can start.
  sensor->stop();
  EXPECT_EQ(sensor->status(), SensorStatus::ERROR);
  expect_start_refused(*sensor, "ERROR");
  EXPECT_TRUE(sensor->initialize());
  _probe->mode = ReadMode::count;
  sensor->start();
  EXPECT_EQ(sensor->status(), SensorStatus::RUNNING);
  sensor->shutdown();
}

TEST_F(BaseSensorTest, AReadBlockingPastTheStopWaitEndsOnItsOwnAndOutlivesItsOwner) {
  _probe->mode = ReadMode::block_then_count;
  auto sensor = make_sensor();
  sensor->initialize();
  sensor->start();
  ASSERT_TRUE(wait_until([&] { return _probe->gate.has_waiter(); }, 10s, 1ms));
  sensor->stop();  // gives up after its 2.0 s wait
  EXPECT_EQ(sensor->status(), SensorStatus::STOPPED);
  // The thread is still parked in the read behind the gate.
  EXPECT_TRUE(sensor->thread_alive());

  std::weak_ptr<CounterSensor> watched = sensor;
  auto probe = _probe;
  // The test's reference is dropped, but the sensor is not destroyed, since the blocked thread
  // still holds a reference.
  sensor.reset();
  EXPECT_FALSE(probe->destroyed);
  probe->gate.open();
  // The sample read after stop is still published, then the thread lets the sensor go.
  EXPECT_TRUE(wait_until([&] { return probe->destroyed.load(); }, 10s, 1ms));
  EXPECT_TRUE(watched.expired());
}

TEST_F(BaseSensorTest, ALoopThatFailsAfterStopLeavesItStopped) {
  _probe->mode = ReadMode::block_then_fail;
  auto sensor = make_sensor();
  sensor->initialize();
  sensor->start();
  ASSERT_TRUE(wait_until([&] { return _probe->gate.has_waiter(); }, 10s, 1ms));
  sensor->stop();
  ::testing::internal::CaptureStderr();
  _probe->gate.open();
  // The failure happens after stop, so the thread ends on its own.
  ASSERT_TRUE(wait_until([&] { return !sensor->thread_alive(); }, 10s, 1ms));
  ::testing::internal::GetCapturedStderr();
  // A failure after stop is counted and its message kept, but the status stays STOPPED rather than
  // ERROR.
  EXPECT_EQ(sensor->status(), SensorStatus::STOPPED);
  EXPECT_EQ(sensor->stats()["error_count"], 1);
  EXPECT_EQ(sensor->stats()["error_message"], "late failure");
}

TEST_F(BaseSensorTest, StatsKeysInOrder) {
  auto paced = make_sensor([](SensorConfig& c) { c.rate_hz = 10.0; });
  // Before initialize, every key is already present. last_publish_time is the real 0.0,
  // error_message is null, and target_rate is present because rate_hz is nonzero.
  const auto before = paced->stats();
  std::vector<std::string> keys;
  for (const auto& item : before.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"name", "type", "status", "publish_count", "error_count",
                                      "last_publish_time", "error_message", "target_rate"}));
  EXPECT_EQ(before.dump(),
            R"({"name":"Counter","type":"IMU","status":"UNINITIALIZED","publish_count":0,)"
            R"("error_count":0,"last_publish_time":0.0,"error_message":null,"target_rate":10.0})");

  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  paced->set_counters(100, now);
  // Once there are publishes, publish_rate is inserted just before target_rate.
  const auto stats = paced->get_stats();
  keys.clear();
  for (const auto& item : stats.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "type", "status", "publish_count",
                                            "error_count", "last_publish_time", "error_message",
                                            "publish_rate", "target_rate"}));
  // Publishing is assumed to have begun 100 / 10 s before the last publish.
  EXPECT_NEAR(stats["publish_rate"].get<double>(), 10.0, 0.5);
}

TEST_F(BaseSensorTest, PublishRateAssumesAtLeastOneHertz) {
  auto unpaced = make_sensor();
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  unpaced->set_counters(100, now);
  auto stats = unpaced->stats();
  // Without a target rate, 1 Hz is assumed: 100 publishes put the start 100 s back, and 100/100
  // gives 1.0. No target_rate key is written.
  EXPECT_NEAR(stats["publish_rate"].get<double>(), 1.0, 0.05);
  EXPECT_FALSE(stats.contains("target_rate"));

  // A clock set back puts the estimated start in the future: no rate.
  unpaced->set_counters(100, now + 1e6);
  EXPECT_FALSE(unpaced->stats().contains("publish_rate"));
}

TEST_F(BaseSensorTest, NamespaceComesFromRobotName) {
  // nullopt unsets the variable, so the default "robot" applies, while an empty value is used as
  // given. The namespace is fixed when the sensor is made. So "unnamed" still gets "robot",
  // although ROBOT_NAME is empty by the time it is initialized.
  _env.set("ROBOT_NAME", std::nullopt);
  auto unnamed = make_sensor();
  _env.set("ROBOT_NAME", "");
  auto empty = make_sensor();
  unnamed->initialize(false);
  empty->initialize(false);
  EXPECT_EQ(unnamed->node_namespace(), "robot");
  EXPECT_EQ(empty->node_namespace(), "");
  unnamed->shutdown();
  empty->shutdown();
}

TEST_F(BaseSensorTest, StartNeedsASharedSensor) {
  SensorConfig config("Counter", SensorType::IMU);
  // Built on the stack, without a shared_ptr owner. start needs shared ownership of the sensor for
  // its thread, so it throws std::bad_weak_ptr and the status stays READY.
  CounterSensor sensor(make_validated(config), _probe);
  sensor.initialize(false);
  EXPECT_THROW(sensor.start(), std::bad_weak_ptr);
  EXPECT_EQ(sensor.status(), SensorStatus::READY);
  sensor.shutdown();
}

}  // namespace
}  // namespace korvane
