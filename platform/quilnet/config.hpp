#pragma once
// Where the bus lives: the subset of the bus configuration file that quilnet reads.
//
// The file is JSON5 (comments, trailing commas, unquoted keys, single quotes) named by the
// environment variable QUILNET_ZENOH_CONFIG. Only `mode`, `connect.endpoints`, `listen.endpoints`
// and `max_frame_size` are read; every other key is ignored. Endpoints are checked when the file is
// loaded, so a bad one is reported with the file's name before any socket exists.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quilnet {

inline constexpr std::string_view config_variable = "QUILNET_ZENOH_CONFIG";
inline constexpr std::string_view default_endpoint = "tcp/127.0.0.1:7600";
// Above the largest depth map (2208 x 1242 float32 is about 11 MB), with room to spare.
inline constexpr std::int64_t default_max_frame_size = std::int64_t{64} << 20;

// The four sockets of a router, in port order (tcp/H:P uses P, P+1, P+2, P+3).
enum class Plane : int { subscribe = 0, publish_drop = 1, publish_block = 2, query = 3 };

// One endpoint: `tcp/HOST:PORT` or `unixsock-stream/PATH`.
struct Endpoint {
  enum class Kind { tcp, ipc };

  Kind kind = Kind::tcp;
  std::string host;  // tcp only; "[...]" for IPv6
  int port = 0;      // tcp only; the first of four consecutive ports
  std::string path;  // ipc only
  std::string text;  // as written in the configuration

  // Throws quilnet::Error naming the endpoint (and an unsupported kind) when it is not one of ours.
  static Endpoint parse(std::string_view text);

  // The ZeroMQ address of one plane: tcp://HOST:PORT+n or ipc://PATH.n.
  std::string address(Plane plane) const;
  bool ipv6() const;
};

struct Config {
  std::string mode = "peer";  // "router": the process hosts a router when it makes its first node
  std::vector<Endpoint> connect_endpoints;
  std::vector<Endpoint> listen_endpoints;
  // The largest frame, in bytes, that a router takes from a peer; a peer that sends a larger one
  // is disconnected before the frame is read.
  std::int64_t max_frame_size = default_max_frame_size;
  std::string source;  // the file it was read from; empty for the defaults

  // The file named by QUILNET_ZENOH_CONFIG; unset or empty: the defaults. A name that is not an
  // existing file throws quilnet::Error naming it.
  static Config from_environment();
  // Throws quilnet::Error naming the file (and the line) when it cannot be read or parsed.
  static Config from_file(const std::filesystem::path& path);
  // `source` names the text in error messages.
  static Config from_json5(std::string_view text, const std::string& source);
  // A client configuration that connects to one endpoint (tests, tools).
  static Config for_endpoint(std::string_view endpoint);

  // Where clients connect: the first connect endpoint, else the first listen endpoint, else the
  // default endpoint.
  Endpoint client_endpoint() const;
  // What a router hosted under this configuration binds: every listen endpoint, else the client
  // endpoint.
  std::vector<Endpoint> router_endpoints() const;
};

}  // namespace quilnet
