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
inline constexpr std::string_view more_reply = "MORE";  // a reply with more to come from the same socket
inline constexpr std::string_view no_service = "NOSVC";
inline constexpr std::string_view done = "DONE";
inline constexpr std::string_view sync_prefix = "@sync/";

// High-water marks count messages, not bytes: they are chosen for camera frames of a few hundred
// kilobytes (2 MB at most), so that one connection holds at most some tens of megabytes.
inline constexpr int publisher_hwm = 64;       // per publishing socket of a node, per plane
inline constexpr int router_inbound_hwm = 64;  // per publisher connection on the router
inline constexpr int router_outbound_hwm = 64; // per subscriber connection on the router
inline constexpr int subscriber_hwm = 64;      // per subscriber socket
inline constexpr int query_hwm = 1000;         // query plane messages are small

}  // namespace quilnet::detail
