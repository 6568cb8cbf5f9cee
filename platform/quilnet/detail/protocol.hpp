#pragma once
// Commands on the query plane (docs/bus.md, "Queries"), and the queue limits of each plane.

#include <string_view>

namespace quilnet::detail {

inline constexpr std::string_view hello = "HELLO";
inline constexpr std::string_view welcome = "WELCOME";
inline constexpr std::string_view protocol_version = "1";
inline constexpr std::string_view register_service = "REG";
inline constexpr std::string_view unregister_service = "UNREG";
inline constexpr std::string_view query = "QUERY";
inline constexpr std::string_view reply = "REPLY";
inline constexpr std::string_view more_reply =
    "MORE";  // a reply with more to come from the same socket
inline constexpr std::string_view no_service = "NOSVC";
inline constexpr std::string_view done = "DONE";
inline constexpr std::string_view sync_prefix = "@sync/";

// High-water marks count messages, not bytes: they are chosen for camera frames of a few hundred
// kilobytes (2 MB at most), so that one connection holds at most some tens of megabytes.
inline constexpr int publisher_hwm = 64;        // per publishing socket of a node, per plane
inline constexpr int router_inbound_hwm = 64;   // per publisher connection on the router
inline constexpr int router_outbound_hwm = 64;  // per subscriber connection on the router
inline constexpr int subscriber_hwm = 64;       // per subscriber socket
inline constexpr int query_hwm = 1000;          // query plane messages are small

// A TCP peer whose host vanished is dropped after about ten seconds, idle or not, instead of
// holding up the block plane until TCP gives up (many minutes). The kernel does the probing:
// ZeroMQ's own heartbeats abort the process (libzmq 4.3 asserts) when one times out on a
// connection whose input is paused by a full receive queue, which a slow subscriber reaches.
inline constexpr int keepalive_idle_s = 2;
inline constexpr int keepalive_interval_s = 1;
inline constexpr int keepalive_probes = 8;
inline constexpr int unacknowledged_timeout_ms = 10000;

}  // namespace quilnet::detail
