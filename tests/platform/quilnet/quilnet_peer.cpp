// A second process on the bus for the cross-process tests. It reads QUILNET_ZENOH_CONFIG like
// every program on the bus and reports on standard output, one line per event.
//
//   quilnet_peer subscribe KEY COUNT   "ready", then one line per payload received, then exits
//   quilnet_peer publish NS TOPIC COUNT   publishes "message-0".. with congestion "block", exits
//   quilnet_peer ensure                "joined", or "hosting" and serves until killed
//   quilnet_peer serve NS SERVICE      serves {"pid": its process id} on SERVICE, says "ready",
//                                      runs until killed
//   quilnet_peer live NS               makes nodes, publishers, a service and a subscriber, says
//                                      "up" and ends without shutting any of them down

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "quilnet/node.hpp"
#include "quilnet/router.hpp"
#include "quilnet/subscriber.hpp"

namespace {

int subscribe(const std::string& key, int count) {
  quilnet::Subscriber subscriber(key);
  if (!subscriber.wait_ready(std::chrono::seconds(10))) return 2;
  std::cout << "ready" << std::endl;
  for (int received = 0; received < count;) {
    auto sample = subscriber.receive(std::chrono::seconds(10));
    if (!sample) return 3;
    std::cout << std::string(sample->payload.begin(), sample->payload.end()) << std::endl;
    ++received;
  }
  return 0;
}

int publish(const std::string& ns, const std::string& topic, int count) {
  quilnet::Node node("peer", ns);
  auto publisher = node.create_publisher(
      topic, {{"reliability", "reliable"}, {"congestion_control", "block"}, {"priority", "data"}});
  for (int i = 0; i < count; ++i) {
    const auto text = "message-" + std::to_string(i);
    publisher->publish(quilnet::Bytes(text.begin(), text.end()));
  }
  node.shutdown();
  return 0;
}

int ensure() {
  auto router = quilnet::ensure_router();
  std::cout << (router ? "hosting" : "joined") << std::endl;
  while (router) ::pause();
  return 0;
}

int serve(const std::string& ns, const std::string& service_name) {
  quilnet::Node node("server", ns);
  auto service = node.create_service(service_name, [](const quilnet::Bytes&) {
    return nlohmann::ordered_json{{"pid", ::getpid()}};
  });
  std::cout << "ready" << std::endl;
  for (;;) ::pause();
}

// Ends with every object alive: a static node (destroyed at exit) and objects never destroyed
// (held by static pointers, so that leak checkers see them reachable).
int live(const std::string& ns) {
  static quilnet::Node static_node("static", ns);
  static auto* const node = new quilnet::Node("leaked", ns);
  static auto* const publisher = new std::shared_ptr<quilnet::Publisher>(
      node->create_publisher("data", {{"congestion_control", "block"}}));
  static auto* const service = new std::shared_ptr<quilnet::Service>(
      node->create_service("data/info", [](const quilnet::Bytes&) {
        return nlohmann::ordered_json{{"ok", true}};
      }));
  static auto* const subscriber =
      new quilnet::Subscriber(ns + "/**", [](const quilnet::Sample&) {});
  auto static_publisher = static_node.create_publisher("other");
  subscriber->wait_ready(std::chrono::seconds(5));
  const std::string text = "payload";
  for (int i = 0; i < 100; ++i) {
    (*publisher)->publish(quilnet::Bytes(text.begin(), text.end()));
    static_publisher->publish(quilnet::Bytes(text.begin(), text.end()));
  }
  (void)service;
  std::cout << "up" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "subscribe" && argc == 4) return subscribe(argv[2], std::stoi(argv[3]));
    if (command == "publish" && argc == 5) return publish(argv[2], argv[3], std::stoi(argv[4]));
    if (command == "ensure" && argc == 2) return ensure();
    if (command == "live" && argc == 3) return live(argv[2]);
    if (command == "serve" && argc == 4) return serve(argv[2], argv[3]);
    std::cerr << "usage: quilnet_peer subscribe KEY COUNT | publish NS TOPIC COUNT | ensure | live "
                 "NS | serve NS SERVICE\n";
    return 64;
  } catch (const std::exception& error) {
    std::cout << "error: " << error.what() << std::endl;
    return 1;
  }
}
