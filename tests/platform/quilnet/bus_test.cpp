// The bus contract, in one process: a router, nodes, subscribers and query clients on a private
// endpoint.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "bus_fixture.hpp"
#include "quilnet/error.hpp"
#include "quilnet/log.hpp"
#include "quilnet/node.hpp"
#include "quilnet/query.hpp"
#include "quilnet/router.hpp"
#include "quilnet/serialization.hpp"
#include "quilnet/subscriber.hpp"
#include "quilnet/utils.hpp"
#include "tests/support/wait.hpp"

namespace quilnet {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;
using korvane::testing::wait_until;

// Copies each character to a byte with no encoding step. text_of undoes it, so payloads can be
// compared as strings.
Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Reliable, blocking publishing at real_time priority, for tests that must see every message. The
// drop test and others pass their own QoS.
const Json block_qos{
    {"reliability", "reliable"}, {"congestion_control", "block"}, {"priority", "real_time"}};

class Bus : public testing::BusTest {
 protected:
  // Built before each test body on the fixture's private endpoint. Tests that need a different
  // router reset this pointer and build another.
  std::unique_ptr<Router> _router = std::make_unique<Router>(config());

  // Drains a pull subscriber until it stays quiet for `quiet`.
  static std::vector<Sample> drain(Subscriber& subscriber,
                                   std::chrono::milliseconds quiet = 300ms) {
    std::vector<Sample> samples;
    while (auto sample = subscriber.receive(quiet)) samples.push_back(std::move(*sample));
    return samples;
  }
};

// The encoded header is 24 bytes, so a 23-byte span is refused. Byte 0 holds the version, and the
// sequence starts at byte 8 in little-endian order, so its lowest byte 0x08 comes first.
TEST(Wire, HeaderRoundTripsAndRefusesOtherVersionsAndSizes) {
  Header header;
  header.flags = flags::reliable | flags::block;
  header.encoding = Encoding::msgpack;
  header.priority = Priority::data_low;
  header.source = 0xA1B2C3D4;
  header.sequence = 0x0102030405060708;
  header.timestamp = -42;
  std::array<std::uint8_t, header_size> bytes{};
  encode_header(header, bytes);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[8], 0x08);  // little-endian
  const auto decoded = decode_header(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->flags, header.flags);
  EXPECT_EQ(decoded->priority, Priority::data_low);
  EXPECT_EQ(decoded->source, header.source);
  EXPECT_EQ(decoded->sequence, header.sequence);
  EXPECT_EQ(decoded->timestamp, -42);
  bytes[0] = 2;
  EXPECT_FALSE(decode_header(bytes));
  EXPECT_FALSE(decode_header(std::span(bytes).first(23)));
}

TEST(Wire, KeysJoinNamespaceAndTopicAndMatchExactlyOrBelowAPrefix) {
  EXPECT_EQ(make_key("robot", "camera/head"), "robot/camera/head");
  EXPECT_EQ(make_key("", "lidar"), "lidar");
  struct Case {
    const char* expr;
    const char* key;
    bool matches;
  };
  for (const auto& [expr, key, matches] : std::vector<Case>{{"r/cam", "r/cam", true},
                                                            {"r/cam", "r/camera", false},
                                                            {"r/**", "r/cam/rgb", true},
                                                            {"r/**", "r", false},
                                                            {"r/**", "rx/cam", false},
                                                            {"**", "r/cam", true},
                                                            {"**", "@sync/1", false}}) {
    EXPECT_EQ(key_matches(expr, key), matches) << expr << " " << key;
  }
}

// A rate of zero or below throws whatever the second argument is. A valid limiter goes through
// sleep and done repeatedly.
TEST(RateLimiterTest, RefusesRatesThatAreNotPositive) {
  EXPECT_THROW(RateLimiter(0.0), Error);
  EXPECT_THROW(RateLimiter(-1.0, true), Error);
  RateLimiter limiter(1000.0, true);
  for (int i = 0; i < 3; ++i) {
    limiter.sleep();
    limiter.done();
  }
}

TEST_F(Bus, ASubscriberThatWaitsForReadinessMissesNothingPublishedAfterwards) {
  Node node("camera", ns(), config());
  auto publisher = node.create_publisher("camera/head", block_qos);
  // These twenty may or may not reach the late subscriber, so only the after- messages are counted
  // below.
  for (int i = 0; i < 20; ++i) publisher->publish(text_bytes("before-" + std::to_string(i)));

  Subscriber late(ns() + "/camera/head", config());
  // wait_ready is what guarantees that everything published from here on arrives.
  ASSERT_TRUE(late.wait_ready(5s));
  for (int i = 0; i < 200; ++i) publisher->publish(text_bytes("after-" + std::to_string(i)));

  const auto samples = drain(late);
  std::vector<std::string> after;
  for (const auto& sample : samples) {
    if (text_of(sample.payload).starts_with("after-")) after.push_back(text_of(sample.payload));
  }
  ASSERT_EQ(after.size(), 200u);
  EXPECT_EQ(after.front(), "after-0");
  EXPECT_EQ(after.back(), "after-199");
  EXPECT_EQ(late.lost(), 0u);
  // The last sample carries the publisher's QoS as header flags and priority. Its key is the
  // namespace joined to the topic.
  const auto& header = samples.back().header;
  EXPECT_TRUE(header.has(flags::reliable));
  EXPECT_TRUE(header.has(flags::block));
  EXPECT_EQ(header.priority, Priority::real_time);
  EXPECT_EQ(samples.back().key, ns() + "/camera/head");
}

TEST_F(Bus, SubscribersMatchExactKeysAndPrefixes) {
  Node node("lidar", ns(), config());
  Subscriber exact(ns() + "/lidar", config());
  Subscriber below(ns() + "/**", config());
  std::atomic<int> called{0};
  Subscriber with_callback(
      ns() + "/lidar", [&](const Sample&) { ++called; }, config());
  ASSERT_TRUE(exact.wait_ready(5s));
  ASSERT_TRUE(below.wait_ready(5s));
  ASSERT_TRUE(with_callback.wait_ready(5s));
  auto lidar = node.create_publisher("lidar", block_qos);
  // lidar_scan shares the text lidar but not the segment, so exact gets one sample while the **
  // subscriber gets both.
  auto lidar_scan = node.create_publisher("lidar_scan", block_qos);
  lidar->publish(text_bytes("scan"));
  lidar_scan->publish(text_bytes("other"));

  const auto exact_samples = drain(exact);
  ASSERT_EQ(exact_samples.size(), 1u);
  EXPECT_EQ(text_of(exact_samples[0].payload), "scan");
  EXPECT_EQ(drain(below).size(), 2u);
  wait_until([&] { return called >= 1; }, 5s, 5ms);
  EXPECT_EQ(called, 1);
  // receive on a subscriber built with a callback throws instead of waiting.
  EXPECT_THROW(with_callback.receive(1ms), Error);
}

TEST_F(Bus, ACallbackThatThrowsDoesNotEndTheDelivery) {
  Node node("lidar", ns(), config());
  std::atomic<int> called{0};
  Subscriber subscriber(
      ns() + "/lidar",
      [&](const Sample&) {
        if (++called == 1) throw 42;  // not even a standard exception
      },
      config());
  ASSERT_TRUE(subscriber.wait_ready(5s));
  auto lidar = node.create_publisher("lidar", block_qos);
  // Publishing inside the wait loop keeps samples coming until the callback has run twice. The
  // second run comes after its throw, which shows the delivery went on.
  wait_until(
      [&] {
        lidar->publish(text_bytes("scan"));
        return called >= 2;
      },
      10s, 5ms);
  EXPECT_GE(called, 2);
}

// The subscriber reads nothing while 3000 frames of 20000 bytes, 60 MB in all, go out, so losses
// are expected. Under drop the publisher still has to finish within 30 s.
TEST_F(Bus, UnderDropTheStalledSubscriberLosesAndCountsWhileThePublisherNeverWaits) {
  std::future<void> publishing;  // first: the node shuts down before the future waits for its task
  Node node("camera", ns(), config());
  auto publisher = node.create_publisher("frames", {{"congestion_control", "drop"}});
  Subscriber stalled(ns() + "/frames", config());
  ASSERT_TRUE(stalled.wait_ready(5s));

  constexpr int total = 3000;
  const Bytes frame(20000, 7);
  publishing = std::async(std::launch::async, [&] {
    for (int i = 0; i < total; ++i) publisher->publish(frame);
  });
  ASSERT_EQ(publishing.wait_for(30s), std::future_status::ready)
      << "a drop publisher waited for its subscriber";
  publishing.get();

  auto received = drain(stalled).size();
  // Losses show once a later message arrives: publish markers until one gets through.
  std::uint64_t published = total;
  // Each marker can be dropped too, so at most 50 are sent. The loop stops once every published
  // message is either received or counted as lost.
  for (int attempt = 0; attempt < 50 && received + stalled.lost() < published; ++attempt) {
    publisher->publish(frame);
    ++published;
    received += drain(stalled, 100ms).size();
  }
  EXPECT_LT(received, published);
  EXPECT_GT(stalled.lost(), 0u);
  EXPECT_EQ(received + stalled.lost(), published);
}

// Here the publisher waits for the stalled subscriber, so it runs on its own thread while this one
// reads. Each payload is filled with i cut to a byte.
TEST_F(Bus, UnderBlockTheStalledSubscriberLosesNothing) {
  std::future<void> publishing;  // first: the node shuts down before the future waits for its task
  Node node("imu", ns(), config());
  auto publisher = node.create_publisher("imu", block_qos);
  Subscriber stalled(ns() + "/imu", config());
  ASSERT_TRUE(stalled.wait_ready(5s));

  constexpr int total = 1500;
  publishing = std::async(std::launch::async, [&] {
    for (int i = 0; i < total; ++i) publisher->publish(Bytes(20000, static_cast<std::uint8_t>(i)));
  });
  // The publisher is held up by the stalled subscriber; reading lets it finish.
  std::vector<Sample> samples;
  // A zero poll interval: receive's own 100 ms wait paces the loop. The 60 s bound covers 1500
  // frames of 20000 bytes.
  wait_until(
      [&] {
        if (auto sample = stalled.receive(100ms)) samples.push_back(std::move(*sample));
        return samples.size() >= total;
      },
      60s, 0ms);
  ASSERT_EQ(samples.size(), static_cast<std::size_t>(total)) << "lost " << stalled.lost();
  ASSERT_EQ(publishing.wait_for(10s), std::future_status::ready);
  // A fresh publisher's sequence starts at 0, so sample i must carry i: nothing lost, repeated or
  // reordered.
  for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(samples[i].header.sequence, i);
  EXPECT_EQ(stalled.lost(), 0u);
}

// Two threads share the first publisher and one uses the second: 3 × 300 = 900 messages, all of
// which must arrive.
TEST_F(Bus, SeveralThreadsPublishOnOneNodeAtOnce) {
  Node node("multi", ns(), config());
  auto first = node.create_publisher("a", block_qos);
  auto second = node.create_publisher("b", block_qos);
  Subscriber subscriber(ns() + "/**", config());
  ASSERT_TRUE(subscriber.wait_ready(5s));
  std::vector<std::thread> threads;
  // first appears twice, so two threads call publish on the same publisher at once.
  for (auto* publisher : {&first, &first, &second}) {
    threads.emplace_back([publisher] {
      try {
        for (int i = 0; i < 300; ++i) (*publisher)->publish(text_bytes("x"));
      } catch (const Error&) {
        // The node was shut down under it: the count tells.
      }
    });
  }
  // Block publishers wait for the subscriber: it reads while they publish.
  std::size_t received = 0;
  wait_until(
      [&] {
        received += subscriber.receive(100ms).has_value();
        return received >= 900;
      },
      60s, 0ms);
  node.shutdown();  // releases any publisher still waiting, should the count fall short
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(received, 900u);
  EXPECT_EQ(subscriber.lost(), 0u);
}

// After shutdown, publish throws an Error naming the full key, and the node refuses to create
// further publishers.
TEST_F(Bus, PublishingAfterShutdownFailsClearly) {
  Node node("camera", ns(), config());
  auto publisher = node.create_publisher("camera");
  node.shutdown();
  try {
    publisher->publish(text_bytes("late"));
    FAIL() << "published after shutdown";
  } catch (const Error& error) {
    EXPECT_THAT(error.what(), HasSubstr(ns() + "/camera"));
    EXPECT_THAT(error.what(), HasSubstr("shut down"));
  }
  EXPECT_THROW(node.create_publisher("again"), Error);
}

TEST_F(Bus, RefusesUnknownQos) {
  Node node("camera", ns(), config());
  // Names are compared exactly, case included: Drop is refused although drop is accepted.
  EXPECT_THROW(node.create_publisher("x", {{"congestion_control", "Drop"}}), Error);
  EXPECT_THROW(node.create_publisher("x", {{"priority", "urgent"}}), Error);
  EXPECT_THROW(node.create_publisher("x", {{"reliability", "sometimes"}}), Error);
}

TEST_F(Bus, AQueryWithoutServiceTimesOut) {
  QueryClient client(config());
  // With no service, get returns an empty list once its timeout passes rather than throwing.
  EXPECT_TRUE(client.get(ns() + "/nobody/info", 300ms).empty());
}

TEST_F(Bus, AQueryReachesEveryServiceOnItsKey) {
  Node first("a", ns(), config());
  Node second("b", ns(), config());
  auto one = first.create_service("camera/info", [](const Bytes&) { return Json{{"from", "a"}}; });
  auto two = second.create_service("camera/info", [](const Bytes&) { return Json{{"from", "b"}}; });
  QueryClient client(config());
  // Registration travels on its own: the first query may find the router without a service yet.
  std::vector<Reply> replies;
  // Each attempt may take up to 2 s. Retries go on for up to 10 s until one call gathers both
  // replies.
  wait_until(
      [&] {
        replies = client.get(ns() + "/camera/info", 2s);
        return replies.size() >= 2;
      },
      10s, 0ms);
  ASSERT_EQ(replies.size(), 2u);
  std::set<std::string> answers;
  // Both nodes answer the same query. Each reply is ok and carries the queried key and the JSON
  // encoding.
  for (const auto& reply : replies) {
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.key, ns() + "/camera/info");
    EXPECT_EQ(reply.header.encoding, Encoding::json);
    answers.insert(serialization::deserialize_json(reply.payload).at("from").get<std::string>());
  }
  EXPECT_EQ(answers, (std::set<std::string>{"a", "b"}));
}

TEST_F(Bus, AQueryBeforeItsServiceRegistersWaitsForIt) {
  QueryClient client(config());
  // The query is sent before any node exists. With a 10 s timeout it is held until the service
  // registers and is then answered.
  auto asking =
      std::async(std::launch::async, [&] { return client.get(ns() + "/late/info", 10s); });
  Node node("late", ns(), config());
  auto service = node.create_service("late/info", [](const Bytes& request) {
    return Json{{"request", text_of(request)}};
  });
  const auto replies = asking.get();
  ASSERT_EQ(replies.size(), 1u);
  // No request payload was given, so the handler received empty bytes.
  EXPECT_EQ(serialization::deserialize_json(replies[0].payload), (Json{{"request", ""}}));
}

TEST_F(Bus, AFailingHandlerGivesAnErrorReply) {
  // A handler's exception becomes a reply with ok false and a JSON body holding the exception's
  // message.
  Node node("camera", ns(), config());
  auto service = node.create_service(
      "camera/info", [](const Bytes&) -> Json { throw std::runtime_error("no camera"); });
  QueryClient client(config());
  const auto replies = client.get(ns() + "/camera/info", 10s);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(replies[0].ok);
  EXPECT_EQ(serialization::deserialize_json(replies[0].payload), (Json{{"error", "no camera"}}));

  // Something that is not a standard exception: answered too, and the node goes on serving.
  auto odd = node.create_service("odd/info", [](const Bytes&) -> Json { throw 42; });
  const auto odd_replies = client.get(ns() + "/odd/info", 10s);
  ASSERT_EQ(odd_replies.size(), 1u);
  EXPECT_FALSE(odd_replies[0].ok);
  EXPECT_EQ(serialization::deserialize_json(odd_replies[0].payload),
            (Json{{"error", "unknown error"}}));
  // The first service still answers, so the throwing handler did not stop the node.
  EXPECT_EQ(client.get(ns() + "/camera/info", 10s).size(), 1u);
}

TEST_F(Bus, AServiceThatWasShutDownNoLongerAnswers) {
  Node node("camera", ns(), config());
  auto service = node.create_service("camera/info", [](const Bytes&) {
    return Json{{"ok", true}};
  });
  QueryClient client(config());
  ASSERT_EQ(client.get(ns() + "/camera/info", 10s).size(), 1u);
  service->shutdown();
  // A query after the service shut down finds nobody and returns empty after its timeout.
  EXPECT_TRUE(client.get(ns() + "/camera/info", 300ms).empty());
  service->shutdown();  // idempotent

  auto other = node.create_service("other/info", [](const Bytes&) { return Json{{"ok", true}}; });
  ASSERT_EQ(client.get(ns() + "/other/info", 10s).size(), 1u);
  node.shutdown();
  EXPECT_TRUE(client.get(ns() + "/other/info", 300ms).empty());
}

// The handler is held in mid-call while shutdown runs on another thread. ran_after_shutdown
// becomes true only if shutdown returned before the handler read its flag.
TEST_F(Bus, ShuttingAServiceDownWaitsForAHandlerThatIsRunning) {
  // The owner frees what its handler uses once shutdown() returns.
  struct Shared {
    std::promise<void> entered;
    std::promise<void> release;
    std::promise<void> left;
    std::atomic<bool> shut_down{false};
    std::atomic<bool> ran_after_shutdown{false};
    std::atomic<int> calls{0};
  };
  auto shared = std::make_shared<Shared>();
  auto released = shared->release.get_future().share();
  Node node("camera", ns(), config());
  auto service = node.create_service("camera/info", [shared, released](const Bytes&) {
    // calls++ == 0 is true for the first call only. A second query therefore cannot set the
    // promise again, which would throw.
    if (shared->calls++ == 0) shared->entered.set_value();
    released.wait();
    shared->ran_after_shutdown = shared->shut_down.load();
    if (shared->calls == 1) shared->left.set_value();
    return Json{{"ok", true}};
  });
  QueryClient client(config());
  auto asking =
      std::async(std::launch::async, [&] { return client.get(ns() + "/camera/info", 10s); });
  ASSERT_EQ(shared->entered.get_future().wait_for(10s), std::future_status::ready);

  auto stopping = std::async(std::launch::async, [&] {
    service->shutdown();
    shared->shut_down = true;
  });
  // Longer than shutdown() waits for the router to be told: room for a premature return to show.
  stopping.wait_for(1500ms);
  shared->release.set_value();
  stopping.get();
  ASSERT_EQ(shared->left.get_future().wait_for(10s), std::future_status::ready);
  // False means shut_down was still unset when the handler read it, so shutdown waited for the
  // handler.
  EXPECT_FALSE(shared->ran_after_shutdown);
  // The query that was already inside the handler still gets its reply.
  EXPECT_EQ(asking.get().size(), 1u);
}

// A camera serves its stream info and its camera info on one key.
TEST_F(Bus, SeveralServicesOfOneNodeOnOneKeyEachAnswer) {
  // Two services on one node and a third on another node share one key. Answers are collected in a
  // multiset so that a repeated reply would show.
  Node camera("camera", ns(), config());
  Node other("other", ns(), config());
  const auto answering = [](const char* name) {
    return [name](const Bytes&) { return Json{{"from", name}}; };
  };
  auto stream = camera.create_service("camera/info", answering("stream"));
  auto info = camera.create_service("camera/info", answering("camera"));
  auto elsewhere = other.create_service("camera/info", answering("other"));
  QueryClient client(config());
  // Retries until one query returns exactly the expected number of replies, leaving time for
  // registrations and shutdowns to reach the router.
  const auto answers = [&](std::size_t expected) {
    std::multiset<std::string> from;
    wait_until(
        [&] {
          from.clear();
          for (const auto& reply : client.get(ns() + "/camera/info", 2s)) {
            from.insert(
                serialization::deserialize_json(reply.payload).at("from").get<std::string>());
          }
          return from.size() == expected;
        },
        10s, 0ms);
    return from;
  };
  EXPECT_EQ(answers(3), (std::multiset<std::string>{"camera", "other", "stream"}));
  stream->shutdown();
  EXPECT_EQ(answers(2), (std::multiset<std::string>{"camera", "other"}));
  info->shutdown();
  EXPECT_EQ(answers(1), (std::multiset<std::string>{"other"}));
}

// After the router is replaced, node, publisher, subscriber and client must come back without
// help. Messages and queries sent during reconnection may be lost, hence the loop.
TEST_F(Bus, EverythingReconnectsAfterTheRouterRestarts) {
  Node node("camera", ns(), config());
  auto publisher = node.create_publisher("camera", block_qos);
  auto service = node.create_service("camera/info", [](const Bytes&) {
    return Json{{"ok", true}};
  });
  Subscriber subscriber(ns() + "/camera", config());
  ASSERT_TRUE(subscriber.wait_ready(5s));
  QueryClient client(config());
  ASSERT_EQ(client.get(ns() + "/camera/info", 10s).size(), 1u);

  // Reset first: assigning a new Router directly would construct it while the old one still holds
  // the endpoint.
  _router.reset();
  _router = std::make_unique<Router>(config());

  bool answered = false;
  bool received = false;
  wait_until(
      [&] {
        // answered and received latch once true, so each side only has to succeed once within 20
        // s.
        answered = answered || client.get(ns() + "/camera/info", 200ms).size() == 1;
        publisher->publish(text_bytes("again"));
        received = received || subscriber.receive(100ms).has_value();
        return answered && received;
      },
      20s, 0ms);
  EXPECT_TRUE(answered);
  EXPECT_TRUE(received);
}

// A raw PUB socket on the drop publish plane sends three malformed messages: a lone key frame, a
// 10-byte header, and a header with version 9. The router must drop and count them, and forward
// only the later proper publication.
TEST_F(Bus, MalformedFramesAreDroppedAndCounted) {
  // A subscriber on ** with no namespace sees every key outside @sync, so any forwarded fragment
  // would show up here.
  Subscriber subscriber("**", config());
  ASSERT_TRUE(subscriber.wait_ready(5s));
  zmq::context_t context;
  zmq::socket_t raw(context, zmq::socket_type::pub);
  // Linger 0 lets the context close without waiting to deliver queued messages.
  raw.set(zmq::sockopt::linger, 0);
  raw.connect(config().client_endpoint().address(Plane::publish_drop));
  Node node("camera", ns(), config());
  auto publisher = node.create_publisher("camera", block_qos);

  std::array<std::uint8_t, header_size> good{};
  encode_header(Header{}, good);
  auto bad_version = good;
  bad_version[0] = 9;
  const std::string key = ns() + "/camera";
  // The raw socket's first messages may precede the router's subscription: send until counted.
  wait_until(
      [&] {
        // Checked first, so the loop stops sending once three are counted. Earlier rounds may add
        // more, hence "at least three" below.
        if (_router->stats().malformed >= 3) return true;
        raw.send(zmq::buffer(key));  // one frame only
        raw.send(zmq::buffer(key), zmq::send_flags::sndmore);
        raw.send(zmq::buffer(good.data(), 10), zmq::send_flags::sndmore);  // short header
        raw.send(zmq::buffer("body", 4));
        raw.send(zmq::buffer(key), zmq::send_flags::sndmore);
        raw.send(zmq::buffer(bad_version), zmq::send_flags::sndmore);
        raw.send(zmq::buffer("body", 4));
        return false;
      },
      10s, 10ms);
  EXPECT_GE(_router->stats().malformed, 3u);
  publisher->publish(text_bytes("fine"));
  const auto samples = drain(subscriber);
  // Exactly one sample: none of the malformed messages was forwarded in any form.
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(text_of(samples[0].payload), "fine");
}

// Subscribing to a @sync key makes the router send that key back, as the bare ZeroMQ test below
// shows. All 1000 echoes must arrive.
TEST_F(Bus, EverySyncEchoArrivesEvenWhenTheSubscriberIsBehind) {
  zmq::context_t context;
  zmq::socket_t sub(context, zmq::socket_type::sub);
  sub.set(zmq::sockopt::linger, 0);
  // With a 10 s receive timeout, recv_multipart yields nothing when echoes stop. The loop then
  // ends and the count falls short instead of hanging.
  sub.set(zmq::sockopt::rcvtimeo, 10000);
  sub.connect(config().client_endpoint().address(Plane::subscribe));
  // Far more echoes at once than a subscriber's queue at the router holds.
  constexpr int syncs = 1000;
  for (int i = 0; i < syncs; ++i)
    sub.set(zmq::sockopt::subscribe, "@sync/flood-" + std::to_string(i));
  std::set<std::string> echoed;
  std::vector<zmq::message_t> frames;
  while (echoed.size() < syncs) {
    frames.clear();
    if (!zmq::recv_multipart(sub, std::back_inserter(frames))) break;
    // frames[0] is the echoed key; the set counts each distinct key once.
    echoed.insert(frames[0].to_string());
  }
  EXPECT_EQ(echoed.size(), static_cast<std::size_t>(syncs));
}

// The router is rebuilt with a 64 KiB frame bound. A payload one byte over must never be
// delivered, while one exactly at the bound must be.
TEST_F(Bus, AFrameAboveTheBoundIsNeverForwarded) {
  auto bounded = config();
  bounded.max_frame_size = 64 * 1024;
  _router.reset();
  _router = std::make_unique<Router>(bounded);
  Subscriber subscriber(ns() + "/depth", config());
  ASSERT_TRUE(subscriber.wait_ready(5s));
  Node node("camera", ns(), config());
  auto publisher = node.create_publisher("depth", block_qos);
  publisher->publish(Bytes(bounded.max_frame_size + 1, 1));
  // Its sender is disconnected and comes back by itself: the next message it gets through is small.
  std::optional<Sample> sample;
  wait_until(
      [&] {
        // Filled with 2 and exactly max_frame_size bytes long, so the size check below tells it
        // apart from the oversized frame filled with 1.
        publisher->publish(Bytes(bounded.max_frame_size, 2));
        sample = subscriber.receive(100ms);
        return sample.has_value();
      },
      20s, 0ms);
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->payload.size(), static_cast<std::size_t>(bounded.max_frame_size));
}

TEST_F(Bus, QueriesWaitingBeyondTheirClientsShareOfBytesAreRefusedAndCounted) {
  auto bounded = config();
  bounded.max_frame_size = 64 * 1024;  // a client may keep twice that waiting
  _router.reset();
  _router = std::make_unique<Router>(bounded);
  zmq::context_t context;
  zmq::socket_t dealer(context, zmq::socket_type::dealer);
  dealer.set(zmq::sockopt::linger, 0);
  dealer.set(zmq::sockopt::rcvtimeo, 10000);
  dealer.connect(config().client_endpoint().address(Plane::query));
  std::array<std::uint8_t, header_size> header{};
  encode_header(Header{}, header);
  // With the bound at 65536, a client may keep 131072 bytes waiting. Two bodies of 61440 bytes,
  // 122880 together, fit. A third would bring the bodies alone to 184320, so it is refused at once
  // with DONE for id 3 and counted.
  const std::string body(60 * 1024, 'q');
  const auto key = ns() + "/nobody/info";
  for (const char* id : {"1", "2", "3"}) {  // waiting for a service that never comes
    std::array<zmq::const_buffer, 6> ask{
        zmq::str_buffer("QUERY"), zmq::buffer(std::string_view(id)),
        zmq::buffer(key),         zmq::str_buffer("30000"),
        zmq::buffer(header),      zmq::buffer(body)};
    ASSERT_TRUE(zmq::send_multipart(dealer, ask));
  }
  std::vector<zmq::message_t> frames;
  ASSERT_TRUE(zmq::recv_multipart(dealer, std::back_inserter(frames)));
  EXPECT_EQ(frames[0].to_string(), "DONE");
  EXPECT_EQ(frames[1].to_string(), "3");
  EXPECT_EQ(_router->stats().refused, 1u);

  // Another client is not held to the first one's share.
  Node node("camera", ns(), config());
  auto service = node.create_service("camera/info", [](const Bytes&) {
    return Json{{"ok", true}};
  });
  QueryClient client(config());
  EXPECT_EQ(client.get(ns() + "/camera/info", 10s, text_bytes(body)).size(), 1u);
  EXPECT_EQ(_router->stats().refused, 1u);
}

// What docs/bus.md tells a program in another language, done with bare ZeroMQ.
TEST_F(Bus, AProgramWithBareZeroMqSubscribesAndQueriesAsDocumented) {
  // Acts as a foreign program would, over raw sockets. Data messages are three frames: key,
  // 24-byte header and payload.
  const auto where = config().client_endpoint();
  zmq::context_t context;
  zmq::socket_t sub(context, zmq::socket_type::sub);
  sub.set(zmq::sockopt::linger, 0);
  sub.connect(where.address(Plane::subscribe));
  const std::string key = ns() + "/lidar";
  const std::string sync = "@sync/0123abcd";
  sub.set(zmq::sockopt::subscribe, key);
  sub.set(zmq::sockopt::subscribe, sync);
  sub.set(zmq::sockopt::rcvtimeo, 5000);
  std::vector<zmq::message_t> frames;
  ASSERT_TRUE(zmq::recv_multipart(sub, std::back_inserter(frames)));
  ASSERT_EQ(frames.size(), 3u);
  // The first message is the echo of the @sync subscription, already in the same three-frame shape
  // as data.
  EXPECT_EQ(frames[0].to_string(), sync);

  Node node("lidar", ns(), config());
  auto publisher = node.create_publisher(
      "lidar",
      {{"reliability", "reliable"}, {"congestion_control", "block"}, {"priority", "data_high"}});
  publisher->publish(text_bytes("scan"));
  frames.clear();
  ASSERT_TRUE(zmq::recv_multipart(sub, std::back_inserter(frames)));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].to_string(), key);
  ASSERT_EQ(frames[1].size(), 24u);
  const auto* header = static_cast<const std::uint8_t*>(frames[1].data());
  EXPECT_EQ(header[0], 1);            // version
  EXPECT_EQ(header[1], 0x01 | 0x02);  // reliable, block
  EXPECT_EQ(header[3], 2);            // data_high
  // The sequence occupies bytes 8 to 15 in little-endian order, so memcpy reads it correctly on a
  // little-endian host. The first message of a new publisher carries 0.
  std::uint64_t sequence = 0;
  std::memcpy(&sequence, header + 8, 8);
  EXPECT_EQ(sequence, 0u);
  EXPECT_EQ(frames[2].to_string(), "scan");

  auto service = node.create_service("lidar/info", [](const Bytes&) {
    return Json{{"model", "A1"}};
  });
  zmq::socket_t dealer(context, zmq::socket_type::dealer);
  dealer.set(zmq::sockopt::linger, 0);
  dealer.set(zmq::sockopt::rcvtimeo, 10000);
  dealer.connect(where.address(Plane::query));
  // The handshake: HELLO is answered with WELCOME, a 1 and a third frame.
  dealer.send(zmq::str_buffer("HELLO"));
  frames.clear();
  ASSERT_TRUE(zmq::recv_multipart(dealer, std::back_inserter(frames)));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].to_string(), "WELCOME");
  EXPECT_EQ(frames[1].to_string(), "1");

  // Version 1 in byte 0 and the priority byte set; everything else is zero.
  const std::array<std::uint8_t, 24> ask_header{1, 0, 0, 3};
  const std::string service_key = ns() + "/lidar/info";
  // Six frames: command, the client's own query id, key, timeout, header and an empty payload.
  std::array<zmq::const_buffer, 6> ask{zmq::str_buffer("QUERY"), zmq::str_buffer("q1"),
                                       zmq::buffer(service_key), zmq::str_buffer("10000"),
                                       zmq::buffer(ask_header),  zmq::const_buffer()};
  ASSERT_TRUE(zmq::send_multipart(dealer, ask));
  frames.clear();
  ASSERT_TRUE(zmq::recv_multipart(dealer, std::back_inserter(frames)));
  // A reply is five frames: command, query id, key, header and payload, with the encoding in
  // header byte 2. A separate DONE then closes the query.
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0].to_string(), "REPLY");
  EXPECT_EQ(frames[1].to_string(), "q1");
  EXPECT_EQ(frames[2].to_string(), ns() + "/lidar/info");
  EXPECT_EQ(static_cast<const std::uint8_t*>(frames[3].data())[2], 2);  // JSON
  EXPECT_EQ(frames[4].to_string(), R"({"model":"A1"})");
  frames.clear();
  ASSERT_TRUE(zmq::recv_multipart(dealer, std::back_inserter(frames)));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].to_string(), "DONE");
  EXPECT_EQ(frames[1].to_string(), "q1");
}

TEST_F(Bus, EnsureRouterJoinsTheRunningRouter) {
  // The fixture's router already answers here, so ensure_router hosts nothing and returns null.
  EXPECT_EQ(probe_router(config().client_endpoint(), 2s), RouterProbe::ours);
  EXPECT_EQ(ensure_router(config()), nullptr);
}

TEST_F(Bus, EnsureRouterHostsOneWhenNoneAnswers) {
  const auto other = Config::for_endpoint("unixsock-stream/" + (folder() / "other").string());
  EXPECT_EQ(probe_router(other.client_endpoint(), 2s), RouterProbe::absent);
  // A second endpoint in the same folder has no router. ensure_router hosts one, and it answers as
  // ours while hosted lives.
  auto hosted = ensure_router(other);
  ASSERT_NE(hosted, nullptr);
  EXPECT_EQ(probe_router(other.client_endpoint(), 2s), RouterProbe::ours);
}

// Not derived from Bus, so no router runs at first. The log hook collects every library message
// under a mutex, since the hook and logged() may touch the list from different threads.
class NodeWithoutRouter : public testing::BusTest {
 protected:
  void SetUp() override {
    set_log_hook([this](LogLevel, std::string_view message) {
      std::lock_guard lock(_mutex);
      _lines.emplace_back(message);
    });
  }
  // Removing the hook keeps later tests from writing into this destroyed fixture.
  void TearDown() override { set_log_hook({}); }

  void forget_lines() {
    std::lock_guard lock(_mutex);
    _lines.clear();
  }

  // Polls until a collected line contains part or the timeout passes, and returns whether one was
  // found.
  bool logged(const std::string& part, std::chrono::seconds timeout) {
    return wait_until(
        [&] {
          std::lock_guard lock(_mutex);
          return std::ranges::any_of(_lines, [&](const std::string& line) {
            return line.find(part) != std::string::npos;
          });
        },
        timeout);
  }

 private:
  std::mutex _mutex;
  std::vector<std::string> _lines;
};

TEST_F(NodeWithoutRouter, SaysSoAndConnectsWhenOneComes) {
  Node node("camera", ns(), config());
  auto publisher = node.create_publisher("camera");
  publisher->publish(text_bytes("nobody listens"));
  EXPECT_TRUE(logged(
      "no bus router answers the handshake at ipc://" + (folder() / "bus").string() + ".3", 10s));
  QueryClient client(config());
  EXPECT_TRUE(client.get(ns() + "/camera/info", 100ms).empty());

  auto service = node.create_service("camera/info", [](const Bytes&) {
    return Json{{"ok", true}};
  });
  auto router = std::make_unique<Router>(config());
  // Once a router binds, the node connects by itself, and the service created before that becomes
  // reachable.
  EXPECT_TRUE(logged("the bus router at " + endpoint() + " answers", 10s));
  EXPECT_EQ(client.get(ns() + "/camera/info", 10s).size(), 1u);

  // Old lines are forgotten so that only a message written after the router goes away counts.
  forget_lines();
  router.reset();
  EXPECT_TRUE(logged("no bus router answers the handshake", 10s));
}

// The node's end of the query plane, spoken to by a bare socket in the router's place.
TEST_F(NodeWithoutRouter, AServiceDropsAndCountsMalformedCommands) {
  // A bare ROUTER socket binds the query plane in the router's place. The node's handshake comes
  // first, and its identity frame is then used to address the node.
  zmq::context_t context;
  zmq::socket_t router(context, zmq::socket_type::router);
  router.set(zmq::sockopt::linger, 0);
  router.set(zmq::sockopt::rcvtimeo, 10000);
  router.bind(config().client_endpoint().address(Plane::query));
  Node node("camera", ns(), config());
  auto service = node.create_service("camera/info", [](const Bytes&) {
    return Json{{"ok", true}};
  });
  std::vector<zmq::message_t> frames;
  ASSERT_TRUE(zmq::recv_multipart(router, std::back_inserter(frames)));  // its handshake names it
  const auto identity = frames[0].to_string();

  std::array<std::uint8_t, header_size> good{};
  encode_header(Header{}, good);
  auto other_version = good;
  other_version[0] = 2;
  const auto key = ns() + "/camera/info";
  const auto send = [&](std::vector<zmq::const_buffer> parts) {
    parts.insert(parts.begin(), zmq::buffer(identity));
    ASSERT_TRUE(zmq::send_multipart(router, parts));
  };
  // Four malformed commands: a one-byte header, a header of version 2, a QUERY without header and
  // payload, and an unknown command. The fifth, id 4, is sound.
  send({zmq::str_buffer("QUERY"), zmq::str_buffer("1"), zmq::buffer(key),
        zmq::buffer(good.data(), 1), zmq::const_buffer()});
  send({zmq::str_buffer("QUERY"), zmq::str_buffer("2"), zmq::buffer(key),
        zmq::buffer(other_version), zmq::const_buffer()});
  send({zmq::str_buffer("QUERY"), zmq::str_buffer("3"), zmq::buffer(key)});
  send({zmq::str_buffer("NONSENSE")});
  send({zmq::str_buffer("QUERY"), zmq::str_buffer("4"), zmq::buffer(key), zmq::buffer(good),
        zmq::const_buffer()});

  // Commands are handled in order: the first answer is to the only sound query.
  std::optional<std::string> answered;
  while (!answered) {
    frames.clear();
    ASSERT_TRUE(zmq::recv_multipart(router, std::back_inserter(frames)));
    const auto command = frames[1].to_string();
    // frames[0] is the node's identity, [1] the command and [2] the query id; anything else is
    // skipped.
    if (command == "REPLY" || command == "MORE" || command == "NOSVC")
      answered = frames[2].to_string();
  }
  EXPECT_EQ(*answered, "4");
  // Each of the four malformed commands was counted once.
  EXPECT_EQ(node.malformed(), 4u);
}

// A plain TCP listener on a free loopback port: another program, as far as the bus can tell.
class ForeignListener {
 public:
  // Binding port 0 lets the system choose a free port, and getsockname then reads which one it
  // chose.
  ForeignListener() : _fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(_fd, 4) != 0) {
      ADD_FAILURE() << "cannot listen on a loopback port";
    }
    socklen_t length = sizeof(address);
    ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length);
    _port = ntohs(address.sin_port);
  }
  // Closing frees the port for the next test.
  ~ForeignListener() { ::close(_fd); }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  int port() const { return _port; }

 private:
  int _fd;
  int _port = 0;
};

TEST(Router, APortHeldByAnotherProgramIsReportedNotJoined) {
  ForeignListener query_plane;
  // The listener holds the port the query plane would use, three above the base. The endpoint
  // therefore names the port three below it.
  const auto endpoint = "tcp/127.0.0.1:" + std::to_string(query_plane.port() - 3);
  try {
    // Something answers there but fails the handshake, so ensure_router throws instead of joining
    // it or hosting a router.
    ensure_router(Config::for_endpoint(endpoint));
    ADD_FAILURE() << "joined a port held by another program";
  } catch (const Error& error) {
    EXPECT_THAT(error.what(), HasSubstr(endpoint));
    EXPECT_THAT(error.what(), HasSubstr("not a quilnet router"));
  }
}

TEST(Router, ABoundPortIsReported) {
  ForeignListener listener;
  const auto port = std::to_string(listener.port());
  try {
    // Here the listener holds the base port itself, so binding the router fails with an Error
    // naming the tcp address.
    Router router(Config::for_endpoint("tcp/127.0.0.1:" + port));
    ADD_FAILURE() << "bound a port held by another program";
  } catch (const Error& error) {
    EXPECT_THAT(error.what(), HasSubstr("cannot bind the bus router at tcp://127.0.0.1:" + port));
  }
}

}  // namespace
}  // namespace quilnet
