/*
 * Finds free TCP ports by binding a fresh IPv4 socket, with address reuse on, to each candidate in
 * turn. The socket closes at once, so a port found free can be taken by another process before the
 * caller binds it. find_n_available_ports chains single searches, each starting after the last
 * port found. The sensor port helper falls back to consecutive ports from 50000 when that search
 * fails.
 */
#include "korvane/utils/network.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

#include "korvane/utils/errors.hpp"
#include "korvane/utils/file_descriptor.hpp"
#include "korvane/utils/log.hpp"
#include "korvane/utils/posix_call.hpp"

namespace korvane {
namespace {

constexpr int FALLBACK_START = 50000;

FileDescriptor probe_socket() {
  // A socket that cannot be made throws OSError without a path, unlike raise_os_error.
  FileDescriptor probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) {
    const int code = errno;
    throw OSError("[Errno " + std::to_string(code) + "] " + std::strerror(code));
  }
  return probe;
}

// The IPv4 address of `host`, or nullopt when the host cannot be resolved. An empty host is
// every address of this host, as for "0.0.0.0".
std::optional<sockaddr_in> resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  // With AI_PASSIVE, a null node resolves to the wildcard address.
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const char* node = host.empty() ? nullptr : host.c_str();
  // Service "0" leaves the port at zero; can_bind writes each probed port itself.
  if (::getaddrinfo(node, "0", &hints, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  sockaddr_in address{};
  // Only the first result is used; with AF_INET its address is a sockaddr_in.
  std::memcpy(&address, found->ai_addr, sizeof address);
  ::freeaddrinfo(found);
  return address;
}

// True when a fresh socket with address reuse binds to `port` of `address` (absent: a host that
// cannot be resolved, so no bind can succeed).
bool can_bind(const std::optional<sockaddr_in>& address, int port) {
  const FileDescriptor probe = probe_socket();
  // The range is checked after the socket is made, so a failure to make the socket throws OSError
  // even for a bad port.
  if (port < 0 || port > 65535) throw ValueError("bind(): port must be 0-65535.");
  const int reuse = 1;
  // SO_REUSEADDR lets a port whose old connection is in TIME_WAIT count as free.
  if (::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) return false;
  if (!address) return false;
  sockaddr_in target = *address;
  target.sin_port = htons(static_cast<uint16_t>(port));
  return retry_eintr([&] {
           return ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target);
         }) == 0;
}

std::string join_ports(const std::vector<int>& ports) {
  std::string text = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(ports[i]);
  }
  return text + "]";
}

}  // namespace

std::optional<int> find_available_port(int start_port, int end_port, const std::string& host) {
  if (start_port > end_port) return std::nullopt;
  // Resolved once: a name lookup per probed port could take seconds each.
  const auto address = resolve(host);
  // A long long counter keeps the loop finite when end_port is INT_MAX, where ++ on an int would
  // overflow.
  for (long long port = start_port; port <= end_port; ++port) {
    if (can_bind(address, static_cast<int>(port))) return static_cast<int>(port);
  }
  return std::nullopt;
}

std::vector<int> find_n_available_ports(int n, int start_port, int end_port,
                                        const std::string& host) {
  std::vector<int> available_ports;
  long long current_port = start_port;
  // An n of 0 or less returns an empty list without probing.
  while (static_cast<long long>(available_ports.size()) < n && current_port <= end_port) {
    const auto port = find_available_port(static_cast<int>(current_port), end_port, host);
    if (!port) break;
    available_ports.push_back(*port);
    // The next search starts after the port found: from 5000, with 5000 busy and 5001 free, the
    // next search starts at 5002.
    current_port = static_cast<long long>(*port) + 1;
  }
  if (static_cast<long long>(available_ports.size()) < n) {
    throw RuntimeError("Could not find " + std::to_string(n) + " available ports in range " +
                       std::to_string(start_port) + "-" + std::to_string(end_port));
  }
  return available_ports;
}

std::vector<int> get_rtc_ports_for_sensors(int num_ports) {
  try {
    // The search covers the dynamic port range, 49152 to 65535.
    auto ports = find_n_available_ports(num_ports, 49152, 65535);
    log::debug("Found {} available RTC ports: {}", num_ports, join_ports(ports));
    return ports;
  } catch (const std::exception& error) {
    log::warning("Failed to find available ports dynamically: {}. Using fallback ports.",
                 error.what());
  }
  std::vector<int> fallback;
  // Fallback ports are not checked: a num_ports of 3 gives 50000, 50001 and 50002 whether they are
  // free or not.
  for (int i = 0; i < num_ports; ++i) fallback.push_back(FALLBACK_START + i);
  return fallback;
}

}  // namespace korvane
