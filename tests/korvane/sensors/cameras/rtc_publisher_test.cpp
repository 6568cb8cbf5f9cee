/*
 * Drives RTCPublisher over loopback with WebsocketClient viewers: starting, stopping and
 * restarting, listening by address or name, a taken port, bad signalling messages, floods,
 * oversized messages, the viewer limit, idle viewers, extra STUN servers, closed, vanished and
 * silent viewers, and an unusable ICE server. Each test gets its own free port, a publisher whose
 * ICE list is empty, and a log capture. Work happens on the publisher's threads, so tests watch
 * the client count and the logged lines with wait_until, bounded by PATIENCE.
 */
#include "korvane/sensors/cameras/rtc_publisher.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "korvane/sensors/cameras/peer_connection.hpp"
#include "korvane/sensors/cameras/rtc_config.hpp"
#include "korvane/sensors/cameras/rtc_streamer.hpp"
#include "tests/korvane/sensors/cameras/vp8_offer.hpp"
#include "tests/korvane/sensors/cameras/websocket_client.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/wait.hpp"

namespace korvane {
namespace {

using testing::LogCapture;
using testing::vp8_offer;
using testing::wait_until;
using testing::WebsocketClient;

// A listening loopback socket on a free port; keeps the port taken while it lives.
class TakenPort {
 public:
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back.
  // listen() keeps the port in use, so a later bind to it fails.
  TakenPort() {
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(_fd, 1) != 0 ||
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // Any failure of bind, listen or getsockname throws.
      throw std::runtime_error("cannot take a port");
    }
    _port = ntohs(address.sin_port);
  }
  ~TakenPort() { ::close(_fd); }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  int port() const { return _port; }

 private:
  int _fd = -1;
  int _port = 0;
};

// The temporary closes its socket at the end of this expression, so the returned port is free
// again for the publisher to bind.
int free_port() { return TakenPort().port(); }

// How long a condition may take on a busy machine: a process's first offer makes a certificate.
constexpr auto PATIENCE = std::chrono::seconds(30);

RTCConfig test_config(int port) {
  RTCConfig config;
  config.signaling_host = "127.0.0.1";
  config.signaling_port = port;
  config.ice_servers = nlohmann::ordered_json::array();  // nothing leaves the machine
  return config;
}

// The offer's keys come out as "type" and then "sdp", in this order.
std::string offer_message() {
  return nlohmann::ordered_json{{"type", "offer"}, {"sdp", vp8_offer()}}.dump();
}

class RTCPublisherTest : public ::testing::Test {
 protected:
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
  // return void.
  std::unique_ptr<WebsocketClient> connect_viewer() {
    auto client = std::make_unique<WebsocketClient>();
    EXPECT_TRUE(client->connect(port));
    return client;
  }
  // True only once the count equals count exactly, and false if the timeout passes first.
  bool wait_for_clients(int count, std::chrono::milliseconds timeout = PATIENCE) {
    return wait_until([&] { return publisher.get_client_count() == count; }, timeout);
  }
  // Lines logged so far that start with `prefix`.
  std::vector<std::string> lines_starting(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& message : logs.messages()) {
      if (message.rfind(prefix, 0) == 0) found.push_back(message);
    }
    return found;
  }

  // Members are built in declaration order: logs first, so it captures everything the publisher
  // logs, then port, which the publisher uses. The publisher is destroyed before logs.
  LogCapture logs;
  int port = free_port();
  RTCPublisher publisher{test_config(port)};
};

TEST_F(RTCPublisherTest, StartsStopsAndServesAgainOnTheSamePort) {
  // Loaded beforehand, so that a busy machine's slow certificate cannot hold up the stop below.
  ASSERT_TRUE(webrtc_available());
  while (PeerConnection::prepare_next()) {
  }
  EXPECT_EQ(publisher.get_client_count(), 0);
  publisher.start();
  ASSERT_TRUE(publisher.is_running());
  EXPECT_TRUE(logs.contains("Starting RTC publisher"));
  // The ready line gives the local IP and the fixture's port.
  EXPECT_TRUE(logs.contains("✅ WebRTC server ready at ws://" + get_local_ip() + ":" +
                            std::to_string(port)));

  const auto before = logs.messages().size();
  publisher.start();  // already running: nothing happens
  EXPECT_EQ(logs.messages().size(), before);

  auto viewer = connect_viewer();
  ASSERT_TRUE(wait_for_clients(1));
  // A stop with a viewer connected drops the count to 0 and logs exactly one "Connection state:
  // closed". With those lines removed, std::search requires the four stop lines to appear one
  // right after another.
  publisher.stop();
  EXPECT_FALSE(publisher.is_running());
  EXPECT_EQ(publisher.get_client_count(), 0);
  // Closing the viewer's peer connection is a state change of its own, logged in between.
  EXPECT_EQ(lines_starting("Connection state: "),
            std::vector<std::string>{"Connection state: closed"});
  auto messages = logs.messages();
  std::erase_if(messages,
                [](const std::string& line) { return line.rfind("Connection state: ", 0) == 0; });
  const std::vector<std::string> stop_lines{"Stopping RTC publisher", "Stopping WebRTC server",
                                            "✅ WebRTC server stopped", "✅ RTC publisher stopped"};
  EXPECT_NE(std::search(messages.begin(), messages.end(), stop_lines.begin(), stop_lines.end()),
            messages.end());
  EXPECT_TRUE(viewer->wait_closed(PATIENCE));

  const auto after_stop = logs.messages().size();
  publisher.stop();  // second stop: nothing
  EXPECT_EQ(logs.messages().size(), after_stop);

  // The same port can be bound and served again after stop().
  publisher.start();
  ASSERT_TRUE(publisher.is_running());
  auto again = connect_viewer();
  EXPECT_TRUE(wait_for_clients(1));
}

// signaling_host as an address or as a name that resolves to one.
class RTCPublisherHostTest : public RTCPublisherTest,
                             public ::testing::WithParamInterface<const char*> {};

// Uses the fixture's port, which is still free because the fixture's publisher is never started
// here.
TEST_P(RTCPublisherHostTest, ListensWhereTheHostSays) {
  RTCConfig config = test_config(port);
  config.signaling_host = GetParam();
  RTCPublisher on_host{config};
  on_host.start();
  ASSERT_TRUE(on_host.is_running());
  WebsocketClient viewer;
  ASSERT_TRUE(viewer.connect(port));
  EXPECT_TRUE(wait_until([&] { return on_host.get_client_count() == 1; }, PATIENCE));
}

INSTANTIATE_TEST_SUITE_P(Hosts, RTCPublisherHostTest, ::testing::Values("127.0.0.1", "localhost"));

// Before start(), neither stop() nor send_frame() logs anything or changes the state.
TEST_F(RTCPublisherTest, StopAndFramesBeforeStartDoNothing) {
  publisher.stop();
  publisher.send_frame(cv::Mat(2, 2, CV_8UC3));
  EXPECT_TRUE(logs.messages().empty());
  EXPECT_FALSE(publisher.is_running());
  EXPECT_EQ(publisher.get_client_count(), 0);
}

// Both error lines carry the same reason, which contains "Address already in use". The six lines
// must appear with exactly these levels and in exactly this order.
TEST_F(RTCPublisherTest, ATakenPortLeavesThePublisherStopped) {
  TakenPort taken;
  RTCPublisher blocked{test_config(taken.port())};
  blocked.start();
  EXPECT_FALSE(blocked.is_running());
  EXPECT_EQ(blocked.get_client_count(), 0);
  const auto failed = lines_starting("Failed to start WebRTC server: ");
  const auto loop_error = lines_starting("Error in RTC event loop: ");
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_EQ(loop_error.size(), 1u);
  EXPECT_NE(failed[0].find("Address already in use"), std::string::npos) << failed[0];
  EXPECT_EQ(loop_error[0].substr(std::string("Error in RTC event loop: ").size()),
            failed[0].substr(std::string("Failed to start WebRTC server: ").size()));
  using Level = spdlog::level::level_enum;
  const std::vector<testing::LogLine> expected{{Level::info, "Starting RTC publisher"},
                                               {Level::err, failed[0]},
                                               {Level::err, loop_error[0]},
                                               {Level::err, "Failed to start RTC publisher"},
                                               {Level::info, "Stopping RTC publisher"},
                                               {Level::info, "✅ RTC publisher stopped"}};
  EXPECT_EQ(logs.lines(), expected);
}

TEST_F(RTCPublisherTest, BadViewerMessagesAreLoggedAndTheSessionGoesOn) {
  publisher.start();
  ASSERT_TRUE(publisher.is_running());
  auto viewer = connect_viewer();
  ASSERT_TRUE(wait_until([&] { return !lines_starting("New WebRTC client: ").empty(); }, PATIENCE));
  const std::string line = lines_starting("New WebRTC client: ").at(0);
  // The id is 8 characters, followed by 3 more characters.
  ASSERT_EQ(line.size(), std::string("New WebRTC client: ").size() + 8 + 3);
  const std::string short_id = line.substr(std::string("New WebRTC client: ").size(), 8);
  const std::string error = "Error handling message from " + short_id + ": ";

  // Each input and the line it must log; "" for none. Messages are handled in order, so a
  // following bad message marks where an input's own handling ended.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"not json", "Invalid JSON from client " + short_id},
      {R"(["an","array"])", error + "message is not a JSON object"},
      {R"({"type":"bye"})", ""},
      {R"({"sdp":"v=0"})", ""},
      {R"({"type":"candidate","candidate":""})", ""},
      {R"({"type":"candidate","candidate":null})", ""},
      {R"({"type":"candidate","candidate":"no colon here","sdpMid":"0","sdpMLineIndex":0})",
       error + "Invalid candidate line (no colon): no colon here"},
      {R"({"type":"candidate","candidate":"candidate:1 1 udp 5 127.0.0.1 9 typ host","sdpMLineIndex":0})",
       error + "missing 'sdpMid'"},
      {R"({"type":"candidate","candidate":"candidate:1 1 udp 5 127.0.0.1 9 typ host","sdpMid":"0","sdpMLineIndex":0})",
       error + "A candidate came before any offer"},
      {R"({"type":"offer"})", error + "missing 'sdp'"},
      {R"({"type":"offer","sdp":""})", error + "The offer's SDP is empty"},
      {R"({"type":"offer","sdp":"this is not sdp"})", error + "The offer has no VP8 video"},
  };
  // "marker" is not JSON, so its "Invalid JSON" line shows that the input before it was fully
  // handled. A case expects 2 lines, or 1 when the input logs nothing.
  for (const auto& [text, expected] : cases) {
    logs.clear();
    viewer->send(text);
    viewer->send("marker");
    ASSERT_TRUE(wait_until([&] { return logs.messages().size() >= (expected.empty() ? 1u : 2u); },
                           PATIENCE))
        << text;
    std::vector<std::string> lines{expected, "Invalid JSON from client " + short_id};
    if (expected.empty()) lines.erase(lines.begin());
    EXPECT_EQ(logs.messages(), lines) << text;
  }

  // The answer has exactly two keys, with "type" first. Its SDP must offer VP8 send-only with
  // candidates, and no other message may follow within 300 ms.
  viewer->send(offer_message());
  const auto reply = viewer->receive(PATIENCE);
  ASSERT_TRUE(reply.has_value());
  const auto answer = nlohmann::ordered_json::parse(*reply);
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer.begin().key(), "type");
  EXPECT_EQ(answer["type"], "answer");
  const std::string sdp = answer["sdp"];
  EXPECT_NE(sdp.find("VP8/90000"), std::string::npos);
  EXPECT_NE(sdp.find("a=sendonly"), std::string::npos);
  EXPECT_NE(sdp.find("a=candidate:"), std::string::npos);  // gathered before the answer went out
  EXPECT_FALSE(
      viewer->receive(std::chrono::milliseconds(300)).has_value());  // nothing else is sent
  EXPECT_EQ(publisher.get_client_count(), 1);

  // Without an m-line index, the offer's section with that mid takes the candidate.
  const std::string candidate =
      R"({"type":"candidate","candidate":"candidate:1 1 udp 5 127.0.0.1 9 typ host","sdpMLineIndex":null,"sdpMid":)";
  // mid "0" is taken silently, mid "7" names no section, and a null mid with a null index is
  // refused. The wait ends once both errors are logged.
  logs.clear();
  viewer->send(candidate + R"("0"})");
  viewer->send(candidate + R"("7"})");
  viewer->send(candidate + "null}");
  ASSERT_TRUE(wait_until([&] { return lines_starting(error).size() >= 2; }, PATIENCE));
  EXPECT_EQ(lines_starting(error),
            (std::vector<std::string>{error + "The offer has no media section with mid '7'",
                                      error + "sdpMid and sdpMLineIndex are both null"}));
}

// A viewer that keeps sending while its offer is answered: by count, and by size.
struct FloodCase {
  const char* name;
  // How many ignored "bye" messages follow the offer.
  int messages;
  // Length of the padding string in each of those messages.
  size_t padding;
};

class RTCPublisherFloodTest : public RTCPublisherTest,
                              public ::testing::WithParamInterface<FloodCase> {};

// The flooding viewer is closed with 1008 and logged once as closed. The polite viewer stays
// connected and still gets an answer to its offer.
TEST_P(RTCPublisherFloodTest, ClosesOnlyTheViewerThatOverflowsItsQueue) {
  publisher.start();
  ASSERT_TRUE(publisher.is_running());
  auto flooding = connect_viewer();
  auto polite = connect_viewer();
  ASSERT_TRUE(wait_for_clients(2));
  const std::string ignored =
      nlohmann::ordered_json{{"type", "bye"}, {"padding", std::string(GetParam().padding, 'x')}}
          .dump();
  flooding->send(offer_message());
  for (int i = 0; i < GetParam().messages; ++i) flooding->send(ignored);
  EXPECT_TRUE(flooding->wait_closed(PATIENCE));
  EXPECT_EQ(flooding->close_code(), 1008u);  // policy violation
  EXPECT_TRUE(wait_for_clients(1));
  EXPECT_EQ(lines_starting("Closing WebRTC client ").size(), 1u);
  polite->send(offer_message());
  EXPECT_TRUE(polite->receive(PATIENCE).has_value());
}

// 1000 messages of 8 padding bytes test the count, and 16 messages of 200 KiB (about 3.2 MiB) test
// the size.
INSTANTIATE_TEST_SUITE_P(Floods, RTCPublisherFloodTest,
                         ::testing::Values(FloodCase{"ManySmallMessages", 1000, 8},
                                           FloodCase{"FewLargeMessages", 16, 200 * 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

// With max_viewers 2, a third viewer is closed with CLOSE_TOO_MANY_VIEWERS and the count stays at
// 2. Closing the first viewer frees a place for the next one.
TEST_F(RTCPublisherTest, ConnectionsBeyondMaxViewersAreRefused) {
  RTCConfig config = test_config(port);
  config.max_viewers = 2;
  RTCPublisher limited{config};
  limited.start();
  ASSERT_TRUE(limited.is_running());
  WebsocketClient first;
  WebsocketClient second;
  ASSERT_TRUE(first.connect(port) && second.connect(port));
  ASSERT_TRUE(wait_until([&] { return limited.get_client_count() == 2; }, PATIENCE));
  WebsocketClient refused;
  ASSERT_TRUE(refused.connect(port));
  EXPECT_TRUE(refused.wait_closed(PATIENCE));
  EXPECT_EQ(refused.close_code(), RTCStreamer::CLOSE_TOO_MANY_VIEWERS);
  EXPECT_EQ(lines_starting("Refusing a WebRTC client: 2 viewers already connected").size(), 1u);
  EXPECT_EQ(limited.get_client_count(), 2);

  first.close();  // a place comes free again
  ASSERT_TRUE(wait_until([&] { return limited.get_client_count() == 1; }, PATIENCE));
  WebsocketClient next;
  ASSERT_TRUE(next.connect(port));
  EXPECT_TRUE(wait_until([&] { return limited.get_client_count() == 2; }, PATIENCE));
}

// Linux has one entry in /proc/self/task for each thread of this process.
int thread_count() {
  int threads = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++threads;
  return threads;
}

// Eight connected viewers that never offer must add fewer than eight threads.
TEST_F(RTCPublisherTest, ViewersThatNeverOfferCostNoPipeline) {
  publisher.start();
  ASSERT_TRUE(publisher.is_running());
  const int before = thread_count();
  std::vector<std::unique_ptr<WebsocketClient>> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(connect_viewer());
  ASSERT_TRUE(wait_for_clients(8));
  EXPECT_LT(thread_count() - before, 8);  // a pipeline brings threads of its own
}

TEST_F(RTCPublisherTest, ExtraStunServersAreNamedInAWarning) {
  RTCConfig config = test_config(port);
  config.ice_servers = nlohmann::ordered_json::array(
      {{{"urls", {"stun:127.0.0.1:3478"}}}, {{"urls", {"stun:127.0.0.1:3479"}}}});
  RTCPublisher two_stun{config};
  two_stun.start();
  ASSERT_TRUE(two_stun.is_running());
  WebsocketClient viewer;
  ASSERT_TRUE(viewer.connect(port));
  ASSERT_TRUE(wait_until([&] { return !lines_starting("Only one STUN server is used").empty(); },
                         PATIENCE));
  const auto warnings = lines_starting("Only one STUN server is used");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("ignoring stun://127.0.0.1:3479"), std::string::npos) << warnings[0];
}

// A 1 MiB message closes only its sender. The other viewer still gets an answer to its offer.
TEST_F(RTCPublisherTest, AnOversizedMessageClosesOnlyThatViewer) {
  publisher.start();
  ASSERT_TRUE(publisher.is_running());
  auto flooding = connect_viewer();
  auto polite = connect_viewer();
  ASSERT_TRUE(wait_for_clients(2));
  flooding->send(std::string(1024 * 1024, 'x'));
  EXPECT_TRUE(flooding->wait_closed(PATIENCE));
  EXPECT_TRUE(wait_for_clients(1));
  polite->send(offer_message());
  EXPECT_TRUE(polite->receive(PATIENCE).has_value());
}

// A normal close logs no "Client " line. Every "Connection state: " line, including the closed
// state of that viewer's peer connection, is logged at debug level.
TEST_F(RTCPublisherTest, ClosingAViewerFreesItsSession) {
  publisher.start();
  ASSERT_TRUE(publisher.is_running());
  auto first = connect_viewer();
  auto second = connect_viewer();
  ASSERT_TRUE(wait_for_clients(2));
  first->send(offer_message());
  ASSERT_TRUE(first->receive(PATIENCE).has_value());
  first->close();
  EXPECT_TRUE(wait_for_clients(1));
  EXPECT_TRUE(lines_starting("Client ").empty());  // a normal close is not a disconnect
  EXPECT_TRUE(wait_until(
      [&] {
        return logs.contains("Connection state: closed");  // its peer connection went with it
      },
      PATIENCE));
  for (const auto& line : logs.lines()) {
    if (line.message.rfind("Connection state: ", 0) == 0) {
      EXPECT_EQ(line.level, spdlog::level::debug);
    }
  }
}

TEST_F(RTCPublisherTest, AViewerThatVanishesIsLoggedAsDisconnected) {
  publisher.start();
  ASSERT_TRUE(publisher.is_running());
  {
    auto viewer = connect_viewer();
    ASSERT_TRUE(wait_for_clients(1));
  }  // the socket goes without a close frame
  // Destroying the client without a close frame gives exactly one "Client " line.
  EXPECT_TRUE(wait_for_clients(0));
  EXPECT_EQ(lines_starting("Client ").size(), 1u);
}

TEST_F(RTCPublisherTest, AnUnusableIceServerEndsEachSessionButNotTheServer) {
  RTCConfig config = test_config(port);
  // The entry uses the key "url" rather than "urls". Each session then ends with one "Error in
  // WebRTC session " line, while the server keeps running.
  config.ice_servers = nlohmann::ordered_json::array({{{"url", "stun:example.org:3478"}}});
  RTCPublisher misconfigured{config};
  misconfigured.start();
  ASSERT_TRUE(misconfigured.is_running());
  for (int attempt = 0; attempt < 2; ++attempt) {
    WebsocketClient viewer;
    ASSERT_TRUE(viewer.connect(port));
    EXPECT_TRUE(viewer.wait_closed(PATIENCE));
  }
  EXPECT_EQ(misconfigured.get_client_count(), 0);
  EXPECT_EQ(lines_starting("Error in WebRTC session ").size(), 2u);
  EXPECT_TRUE(misconfigured.is_running());
}

TEST_F(RTCPublisherTest, AViewerThatStopsAnsweringPingsIsFreed) {
  publisher.start();
  ASSERT_TRUE(publisher.is_running());
  // The idle viewer must be freed within 30 s and logged with one "Client " line.
  auto frozen = connect_viewer();  // never reads, so never answers a ping
  ASSERT_TRUE(wait_for_clients(1));
  EXPECT_TRUE(wait_for_clients(0, std::chrono::seconds(30)));
  EXPECT_EQ(lines_starting("Client ").size(), 1u);
}

}  // namespace
}  // namespace korvane
