/*
 * Builds the bus configuration. from_environment takes the file named by config_variable, or the
 * defaults when that variable is unset or empty. from_file reads the file, and from_json5 checks
 * mode, the connect and listen endpoint lists and max_frame_size, raising Error with the source
 * named. Endpoint::parse splits each endpoint text into a tcp host and port or an ipc path.
 * address turns one endpoint into a ZeroMQ address per Plane, adding the plane's value to the port
 * or appending it to the path. client_endpoint and router_endpoints pick the endpoints to use,
 * falling back to default_endpoint.
 */
#include "quilnet/config.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "quilnet/error.hpp"
#include "quilnet/json5.hpp"

namespace quilnet {

namespace {

constexpr std::string_view TCP_PREFIX = "tcp/";
constexpr std::string_view IPC_PREFIX = "unixsock-stream/";
// sockaddr_un holds 108 bytes with the terminating zero; the router adds ".N".
constexpr std::size_t MAX_IPC_PATH = 105;

// At most five ASCII digits are read, so the value cannot overflow int before the range check.
// Example: "7447" gives 7447, while "65533" is refused because its fourth port would be 65536.
int parse_port(std::string_view text, std::string_view endpoint) {
  int port = 0;
  if (text.empty() || text.size() > 5)
    throw Error("bad port in endpoint '" + std::string(endpoint) + "'");
  for (const char c : text) {
    if (c < '0' || c > '9') throw Error("bad port in endpoint '" + std::string(endpoint) + "'");
    port = port * 10 + (c - '0');
  }
  // A router uses four consecutive ports.
  if (port < 1 || port > 65535 - 3) {
    throw Error("port out of range in endpoint '" + std::string(endpoint) +
                "' (1 to 65532: a router uses four ports)");
  }
  return port;
}

std::vector<Endpoint> read_endpoints(const nlohmann::ordered_json& root, const char* section,
                                     const std::string& source) {
  // A missing section, or a section without endpoints, gives an empty list.
  std::vector<Endpoint> endpoints;
  if (!root.contains(section)) return endpoints;
  const auto& part = root.at(section);
  if (!part.is_object()) throw Error(source + ": '" + section + "' must be an object");
  if (!part.contains("endpoints")) return endpoints;
  const auto& list = part.at("endpoints");
  if (!list.is_array())
    throw Error(source + ": '" + section + ".endpoints' must be a list of texts");
  for (const auto& item : list) {
    if (!item.is_string())
      throw Error(source + ": '" + section + ".endpoints' must be a list of texts");
    try {
      endpoints.push_back(Endpoint::parse(item.get<std::string>()));
    } catch (const Error& error) {
      // The error is prefixed with the source so the message names the file.
      throw Error(source + ": " + error.what());
    }
  }
  return endpoints;
}

}  // namespace

Endpoint Endpoint::parse(std::string_view text) {
  Endpoint endpoint;
  // The text is kept as given, so every error below quotes the whole endpoint.
  endpoint.text = std::string(text);
  // ZeroMQ reads the address as a C string: it would bind or connect to the part before a NUL.
  if (text.find('\0') != std::string_view::npos) {
    throw Error("endpoint '" + endpoint.text + "' holds a NUL character");
  }
  if (text.starts_with(TCP_PREFIX)) {
    const auto rest = text.substr(TCP_PREFIX.size());
    // The last colon splits host from port, so an IPv6 host may hold colons: "tcp/::1:7447" gives
    // host "::1" and port 7447. A colon at position 0 means an empty host.
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
      throw Error("endpoint '" + endpoint.text + "' needs a host and a port (tcp/HOST:PORT)");
    }
    endpoint.kind = Kind::tcp;
    endpoint.host = std::string(rest.substr(0, colon));
    endpoint.port = parse_port(rest.substr(colon + 1), text);
    return endpoint;
  }
  if (text.starts_with(IPC_PREFIX)) {
    endpoint.kind = Kind::ipc;
    endpoint.path = std::string(text.substr(IPC_PREFIX.size()));
    if (endpoint.path.empty()) throw Error("endpoint '" + endpoint.text + "' needs a path");
    // The limit leaves room for the router's ".N" suffix.
    if (endpoint.path.size() > MAX_IPC_PATH) {
      throw Error("endpoint '" + endpoint.text + "': socket path longer than " +
                  std::to_string(MAX_IPC_PATH) + " characters");
    }
    return endpoint;
  }
  const auto slash = text.find('/');
  const std::string kind(text.substr(0, slash == std::string_view::npos ? text.size() : slash));
  throw Error("unsupported endpoint kind '" + kind + "' in '" + endpoint.text +
              "' (supported: tcp, unixsock-stream)");
}

std::string Endpoint::address(Plane plane) const {
  const int offset = static_cast<int>(plane);
  if (kind == Kind::ipc) return "ipc://" + path + "." + std::to_string(offset);
  return "tcp://" + host + ":" + std::to_string(port + offset);
}

// A colon in the host is taken to mean an IPv6 address.
bool Endpoint::ipv6() const { return kind == Kind::tcp && host.find(':') != std::string::npos; }

Config Config::from_environment() {
  const char* named = std::getenv(std::string(config_variable).c_str());
  // An unset or empty variable means the default Config.
  if (named == nullptr || *named == '\0') return {};
  // Falling back to the defaults here would put the robot where none of its clients listen.
  std::error_code error;
  // With an error code, status does not throw; a failed lookup reports a status that exists()
  // treats as absent.
  const auto status = std::filesystem::status(named, error);
  if (!std::filesystem::exists(status)) {
    throw Error("the bus configuration file " + std::string(named) + " named by " +
                std::string(config_variable) + " does not exist");
  }
  if (!std::filesystem::is_regular_file(status)) {
    throw Error("the bus configuration file " + std::string(named) + " named by " +
                std::string(config_variable) + " is not a file");
  }
  return from_file(named);
}

Config Config::from_file(const std::filesystem::path& path) {
  std::ifstream file(path);
  if (!file) throw Error("cannot read the bus configuration " + path.string());
  std::ostringstream text;
  text << file.rdbuf();
  return from_json5(text.str(), path.string());
}

Config Config::from_json5(std::string_view text, const std::string& source) {
  const auto root = parse_json5(text, source);
  if (!root.is_object()) throw Error(source + ": the configuration must be an object");
  Config config;
  config.source = source;
  // Each key is optional, and an absent one keeps Config's default.
  if (root.contains("mode")) {
    const auto& mode = root.at("mode");
    if (!mode.is_string()) throw Error(source + ": 'mode' must be a text");
    config.mode = mode.get<std::string>();
    if (config.mode != "peer" && config.mode != "client" && config.mode != "router") {
      throw Error(source + ": unsupported mode '" + config.mode + "' (peer, client or router)");
    }
  }
  config.connect_endpoints = read_endpoints(root, "connect", source);
  config.listen_endpoints = read_endpoints(root, "listen", source);
  if (root.contains("max_frame_size")) {
    const auto& size = root.at("max_frame_size");
    // Non-integer numbers and values below 1 are refused.
    if (!size.is_number_integer() || size.get<std::int64_t>() < 1) {
      throw Error(source + ": 'max_frame_size' must be a whole number of bytes, at least 1");
    }
    config.max_frame_size = size.get<std::int64_t>();
  }
  return config;
}

Config Config::for_endpoint(std::string_view endpoint) {
  Config config;
  config.connect_endpoints.push_back(Endpoint::parse(endpoint));
  return config;
}

Endpoint Config::client_endpoint() const {
  // Connect endpoints come first, then listen endpoints, then default_endpoint.
  if (!connect_endpoints.empty()) return connect_endpoints.front();
  if (!listen_endpoints.empty()) return listen_endpoints.front();
  return Endpoint::parse(default_endpoint);
}

std::vector<Endpoint> Config::router_endpoints() const {
  // A router listens on its listen endpoints, or else on the one client endpoint.
  if (!listen_endpoints.empty()) return listen_endpoints;
  return {client_endpoint()};
}

}  // namespace quilnet
