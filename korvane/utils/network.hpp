#pragma once
// Finds TCP ports on which a server of this host could listen (the WebRTC signalling servers).
// A port counts as free when an IPv4 TCP socket with address reuse can bind to it at the moment of
// the probe; the probe socket is closed at once, so nothing reserves the port afterwards. No shared
// state: callable from any thread.

#include <optional>
#include <string>
#include <vector>

namespace korvane {

// The lowest port of [start_port, end_port] that can be bound on `host` (empty: every address, as
// "0.0.0.0"), or nullopt when none can (at once when start_port > end_port). Busy, forbidden or
// unavailable ports and an unresolvable host are skipped; a socket that cannot be created ends the
// search with OSError, and a port number outside 0..65535 ends it with ValueError.
std::optional<int> find_available_port(int start_port, int end_port,
                                       const std::string& host = "0.0.0.0");

// Exactly `n` distinct free ports in ascending order (empty for n <= 0), or RuntimeError
// "Could not find <n> available ports in range <start_port>-<end_port>".
std::vector<int> find_n_available_ports(int n, int start_port = 49152, int end_port = 65535,
                                        const std::string& host = "0.0.0.0");

// `num_ports` free ports of the dynamic range; when the search fails for any reason, logs a
// warning and gives the fallback block 50000, 50001, ... instead. Never raises for the search.
std::vector<int> get_rtc_ports_for_sensors(int num_ports);

}  // namespace korvane
