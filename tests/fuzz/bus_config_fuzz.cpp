// The bus configuration file (JSON5) named by QUILNET_ZENOH_CONFIG, read as a process reads it at
// start: the JSON5 reader, then the endpoints that the process connects to or binds.
//
// Beyond not crashing: every error is quilnet's own, what the reader gives reads back the same when
// written out as JSON, and every accepted endpoint gives the addresses of its four planes and
// parses back from its own text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "quilnet/config.hpp"
#include "quilnet/error.hpp"
#include "quilnet/json5.hpp"

namespace {

using korvane::fuzz::expect;
using json = nlohmann::ordered_json;

std::string json_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void check_reader(std::string_view text) {
  json value;
  try {
    value = quilnet::parse_json5(text, "fuzz.json5");
  } catch (const quilnet::Error&) {
    return;
  }
  const auto written = json_text(value);
  expect(json_text(quilnet::parse_json5(written, "written")) == written,
         "the reader's value, written as JSON, reads back the same: " + written);
}

void check_endpoint(const quilnet::Endpoint& endpoint) {
  for (const auto plane : {quilnet::Plane::subscribe, quilnet::Plane::publish_drop,
                           quilnet::Plane::publish_block, quilnet::Plane::query}) {
    // ZeroMQ takes the address as a C string: a NUL inside would bind or connect elsewhere.
    const auto address = endpoint.address(plane);
    expect(address.find('\0') == std::string::npos,
           "a plane's address is the one written: " + endpoint.text);
  }
  const auto again = quilnet::Endpoint::parse(endpoint.text);
  expect(again.kind == endpoint.kind && again.host == endpoint.host &&
             again.port == endpoint.port && again.path == endpoint.path,
         "an endpoint parses back from its text: " + endpoint.text);
  if (endpoint.kind == quilnet::Endpoint::Kind::tcp) {
    expect(endpoint.port >= 1 && endpoint.port + 3 <= 65535,
           "a router's four ports are valid: " + endpoint.text);
  }
}

void check_config(std::string_view text) {
  quilnet::Config config;
  try {
    config = quilnet::Config::from_json5(text, "fuzz.json5");
  } catch (const quilnet::Error&) {
    return;
  }
  check_endpoint(config.client_endpoint());
  for (const auto& endpoint : config.router_endpoints()) check_endpoint(endpoint);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_reader(text);
  check_config(text);
  return 0;
}
