#pragma once
// Settings of one camera stream's WebRTC server, whether the WebRTC stack is present, and the
// probe that tells which local address viewers on the network reach us by.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace korvane {

// The default ICE server list: one public STUN server. A copy per record, so editing one record's
// list never changes another's.
nlohmann::ordered_json default_ice_servers();

// Plain record; no validation. Read by the signalling server when it starts (host, port) and for
// each new viewer (ice_servers, max_viewers).
struct RTCConfig {
  // Every IPv4 interface by default: viewers on the robot's network are the point.
  std::string signaling_host = "0.0.0.0";
  int signaling_port = 8765;
  // List of maps of RTCIceServer members ("urls", "username", "credential", "credentialType").
  nlohmann::ordered_json ice_servers = default_ice_servers();
  // Viewer websockets served at once; further connections are refused. Each viewer that plays
  // costs an encoder (about a quarter of a core at 640x480).
  int max_viewers = 16;
};

// True when this build streams WebRTC and every GStreamer element that the streaming needs is
// present. Decided once per process, on first call (the sensor drivers ask when they load); when
// false, one warning says that streaming is disabled and how to get the stack. Safe from any
// thread.
bool webrtc_available();

// The address the probe connects a UDP socket to (nothing is sent): any routable public address.
inline constexpr std::string_view PUBLIC_PROBE_ADDRESS = "8.8.8.8";

// The local IPv4 address of the interface that carries the route to `probe_address` (port 80), or
// "localhost" when there is none. Never fails, logs nothing.
std::string get_local_ip(std::string_view probe_address = PUBLIC_PROBE_ADDRESS);

}  // namespace korvane
