/*
 * Checks RTCConfig's defaults: listening on every interface, with a single STUN entry on port
 * 19302, and that a fresh config's server list is not shared with another config. It also checks
 * that get_local_ip gives an IPv4 address or "localhost", and that the WebRTC stack is available
 * on this machine.
 */
#include "korvane/sensors/cameras/rtc_config.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(RTCConfigTest, DefaultsListenEverywhereWithOnePublicStunServer) {
  RTCConfig config;
  config.signaling_port = 50001;
  EXPECT_EQ(config.signaling_host, "0.0.0.0");
  ASSERT_EQ(config.ice_servers.size(), 1u);
  const auto& server = config.ice_servers[0];
  ASSERT_EQ(server.size(), 1u);
  ASSERT_EQ(server["urls"].size(), 1u);
  const std::string url = server["urls"][0];
  EXPECT_EQ(url.rfind("stun:", 0), 0u) << url;
  EXPECT_EQ(url.substr(url.size() - 6), ":19302") << url;

  // Adding a server to other's list changes neither a new config's list nor config's, so each
  // config has its own list.
  RTCConfig other;
  other.ice_servers.push_back({{"urls", {"stun:example.org:3478"}}});
  EXPECT_EQ(RTCConfig{}.ice_servers.size(), 1u);
  EXPECT_EQ(config.ice_servers.size(), 1u);
}

TEST(GetLocalIpTest, GivesAnIpv4AddressOrLocalhost) {
  const std::string address = get_local_ip();
  in_addr parsed{};
  EXPECT_TRUE(address == "localhost" || inet_pton(AF_INET, address.c_str(), &parsed) == 1)
      << address;
  // An argument that cannot be used yields "localhost".
  EXPECT_EQ(get_local_ip("not an address"), "localhost");
}

TEST(WebrtcAvailableTest, TheStackOfThisMachineIsComplete) { EXPECT_TRUE(webrtc_available()); }

}  // namespace
}  // namespace korvane
