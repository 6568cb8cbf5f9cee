#pragma once
// Nodes, publishers and query services.
//
// A Node owns, through RAII members, one publishing socket per congestion plane (made on the
// first publisher of that plane) and one worker thread that keeps the handshake with the router
// and serves the node's query services. Make it from any thread; its operations are safe from
// several threads at once. Destroying a live node (or ending the process with it alive) never
// blocks: services are withdrawn, sockets close with linger 0, the worker is stopped and, should a
// query handler still run, abandoned (it only holds state it shares).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "quilnet/bytes.hpp"
#include "quilnet/config.hpp"
#include "quilnet/error.hpp"
#include "quilnet/wire.hpp"
#include "sysutil/thread.hpp"

namespace quilnet {

// The default reply encoder, declared here so that a node's users do not take in the image types
// (and OpenCV) of quilnet/serialization.hpp.
namespace serialization {
Bytes serialize_json(const nlohmann::ordered_json& value);
}  // namespace serialization

namespace detail {
struct PublishPlane;
struct NodeWorker;
struct ServiceEntry;
}  // namespace detail

// Turns what a caller hands to publish() into the body on the wire.
using Serializer = std::function<Bytes(std::span<const std::uint8_t> payload)>;
using ResponseSerializer = std::function<Bytes(const nlohmann::ordered_json& reply)>;
using ServiceHandler = std::function<nlohmann::ordered_json(const Bytes& request)>;

// Publishes on one key. Made by Node::create_publisher; any thread may publish, also several at
// once. After the node's shutdown, publish() throws quilnet::Error.
class Publisher {
 public:
  // Under "drop" this never waits (a slow subscriber loses messages, counted by its sequence
  // numbers); under "block" it waits until the router takes the message.
  void publish(std::span<const std::uint8_t> payload);

  const std::string& key() const { return _key; }

 private:
  friend class Node;
  Publisher(std::shared_ptr<detail::PublishPlane> plane, std::string key, Header header,
            Serializer serializer);

  std::shared_ptr<detail::PublishPlane> _plane;
  std::string _key;
  Header _header;  // template: the sequence lives in the plane, under its lock
  Serializer _serializer;
  std::uint64_t _next_sequence = 0;  // guarded by the plane's lock
};

// A query service registered on one key. Destroying the handle shuts the service down.
class Service {
 public:
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Withdraws the service from the router; its handler is not called again, and a call in
  // progress has ended on return (so do not call it holding a lock that the handler takes).
  // Idempotent.
  void shutdown();
  const std::string& key() const { return _key; }

 private:
  friend class Node;
  Service(std::shared_ptr<detail::NodeWorker> worker, std::shared_ptr<detail::ServiceEntry> entry,
          std::string key);

  std::weak_ptr<detail::NodeWorker> _worker;
  std::shared_ptr<detail::ServiceEntry> _entry;
  std::string _key;
};

class Node {
 public:
  // Reads the configuration from QUILNET_ZENOH_CONFIG; throws quilnet::Error for a bad file.
  Node(std::string name, std::string ns);
  Node(std::string name, std::string ns, Config config);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // qos: {"reliability": "reliable"|"best_effort", "congestion_control": "drop"|"block",
  //       "priority": "real_time"|"data_high"|"data"|"data_low"}; missing keys take the first
  // default of each (best_effort, drop, data). Unknown values throw quilnet::Error. The node's
  // first publisher of a plane waits (a second at most) for the router to take the plane in, so
  // that its first messages are not lost.
  std::shared_ptr<Publisher> create_publisher(
      const std::string& topic,
      const nlohmann::ordered_json& qos = nlohmann::ordered_json::object(),
      Serializer serializer = {});

  // The handler's map, encoded by `response_serializer`, is the reply to every query on
  // "namespace/service_name". A handler that throws is logged and answered with an error reply.
  // Several services may serve one key: each answers every query on it.
  std::shared_ptr<Service> create_service(
      const std::string& service_name, ServiceHandler handler,
      ResponseSerializer response_serializer = &serialization::serialize_json);

  // Withdraws every service and closes every socket. Idempotent.
  void shutdown();

  const std::string& name() const { return _name; }
  const std::string& ns() const { return _ns; }
  const Config& config() const { return _config; }
  // Commands from the router dropped because they were short, of another version or unknown.
  std::uint64_t malformed() const { return *_malformed; }

 private:
  std::shared_ptr<detail::PublishPlane> plane_for(bool block);

  std::string _name;
  std::string _ns;
  Config _config;
  std::shared_ptr<std::atomic<std::uint64_t>> _malformed =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<detail::NodeWorker> _worker;
  sysutil::OwnedThread _worker_thread;
  std::shared_ptr<detail::PublishPlane> _drop_plane;
  std::shared_ptr<detail::PublishPlane> _block_plane;
  std::mutex _planes_mutex;
};

}  // namespace quilnet
