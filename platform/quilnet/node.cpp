/*
 * Implements nodes: publishers send through a per-plane XPUB socket connected to the router, and
 * one worker thread per node serves its query services over a DEALER socket. Node makes a
 * NodeWorker and starts its thread; create_service hands ServiceEntry objects to the worker, which
 * registers their keys with the router, registers them again periodically and answers each QUERY
 * by calling every entry on its key. Service::shutdown withdraws an entry and waits, for a bounded
 * time, until the worker has sent the withdrawal. Node::shutdown closes the planes first, then
 * stops the worker and waits at most a second for it.
 */
#include "quilnet/node.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <optional>

#include "quilnet/detail/protocol.hpp"
#include "quilnet/detail/threads.hpp"
#include "quilnet/detail/zmq.hpp"
#include "quilnet/log.hpp"
#include "quilnet/router.hpp"
#include "quilnet/serialization.hpp"
#include "sysutil/file_descriptor.hpp"
#include "sysutil/posix_call.hpp"

namespace quilnet {

namespace detail {

namespace {

using Clock = std::chrono::steady_clock;
using Parts = std::vector<zmq::message_t>;

// How long the first publisher of a plane waits for the router's subscription in wait_for_router.
constexpr auto SUBSCRIBE_ALL_WAIT = std::chrono::seconds(1);
// Send time-out of a block plane: each failed send in Publisher::publish returns after this, so
// the closing flag is checked between tries.
constexpr auto BLOCK_RETRY = std::chrono::milliseconds(100);
constexpr auto HEARTBEAT_PERIOD = std::chrono::seconds(1);
// Every REGISTER_PERIOD send_registrations sends all keys again, so a router that lost them
// relearns them.
constexpr auto REGISTER_PERIOD = std::chrono::seconds(2);
// keep_handshake warns once the first unanswered hello is older than this; its message text says 3
// s, so the two change together.
constexpr auto HANDSHAKE_PATIENCE = std::chrono::seconds(3);
// Upper bound of the wait in withdraw for the worker to send an unregister.
constexpr auto WITHDRAW_WAIT = std::chrono::seconds(1);

// A process whose configuration says "router" hosts one, once, for the rest of its life; it is
// never destroyed, so nothing waits for it at exit.
void host_router_if_configured(const Config& config) {
  if (config.mode != "router") return;
  static std::mutex* const mutex = new std::mutex;
  static Router* hosted = nullptr;
  static bool asked = false;
  std::lock_guard lock(*mutex);
  // asked is set only after ensure_router returns, so a throw leaves it false and the next Node
  // tries again; a null result, when a router already answers, also counts as asked.
  if (asked) return;
  hosted = ensure_router(config).release();
  asked = true;
  if (hosted != nullptr)
    log(LogLevel::info, "hosting the bus router at " + hosted->endpoints().front().text);
}

}  // namespace

// One publishing socket of a node, shared by every publisher of its plane.
struct PublishPlane {
  // Serializes sends on the socket and guards closed; Publisher::publish also guards its sequence
  // counter with it.
  std::mutex mutex;
  zmq::socket_t socket;
  bool block;
  bool closed = false;
  // Atomic because a publisher looping on a block send holds mutex; it reads this flag without the
  // lock.
  std::atomic<bool> closing{false};

  PublishPlane(const Endpoint& endpoint, bool block_plane)
      : socket(make_socket(zmq::socket_type::xpub)), block(block_plane) {
    socket.set(zmq::sockopt::sndhwm, publisher_hwm);
    if (block) {
      // With xpub_nodrop a full queue makes the send fail instead of dropping, and sndtimeo bounds
      // each such failure to BLOCK_RETRY.
      socket.set(zmq::sockopt::xpub_nodrop, 1);
      socket.set(zmq::sockopt::sndtimeo, static_cast<int>(BLOCK_RETRY.count()));
    }
    if (endpoint.ipv6()) socket.set(zmq::sockopt::ipv6, 1);
    socket.connect(endpoint.address(block ? Plane::publish_block : Plane::publish_drop));
    // Runs inside the constructor, and plane_for constructs under the node's _planes_mutex, so
    // other node calls wait up to SUBSCRIBE_ALL_WAIT as well.
    wait_for_router();
  }

  // The router subscribes to everything; until its subscription arrives, messages would be
  // dropped here. A bounded wait: without a router there is nobody to lose them to.
  void wait_for_router() {
    const auto deadline = Clock::now() + SUBSCRIBE_ALL_WAIT;
    Parts parts;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return;
      zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
      // An XPUB socket receives subscriptions; any one that arrives is taken as the router's
      // subscribe-all, which the router sends right after binding.
      if (poll(std::span(&item, 1), left) > 0 && recv_parts(socket, parts, true)) return;
    }
  }

  void close() {
    // Set before taking the mutex: a publisher in a block send holds it, sees closing, throws and
    // releases it; in the other order close would wait on that publisher.
    closing = true;
    std::lock_guard lock(mutex);
    if (closed) return;
    socket.close();
    closed = true;
  }
};

struct ServiceEntry {
  std::string key;
  ServiceHandler handler;
  ResponseSerializer serializer;
  // Cleared by withdraw, by run when it stops, or by Service::shutdown when the worker is gone;
  // call checks it under calling, so once cleared no new handler call starts.
  std::atomic<bool> active{true};
  // Held while the handler runs, so that a withdrawal waits for a call in progress: the owner may
  // free what the handler uses as soon as shutdown() returns. Recursive: a handler may shut its
  // own service down.
  std::recursive_mutex calling;
};

// The node's thread and what it shares with the node: the handshake with the router and the
// node's query services.
struct NodeWorker {
  Endpoint endpoint;
  std::string node_name;
  std::shared_ptr<std::atomic<std::uint64_t>>
      malformed;  // commands from the router dropped as malformed
  // An eventfd: add, withdraw and Node::shutdown write to it so run's poll returns at once instead
  // of after its 100 ms time-out.
  sysutil::FileDescriptor wake_fd;

  std::mutex mutex;  // guards services, withdrawals and withdrawn_count
  std::condition_variable withdrawn_cv;
  // Several services may share a key (a camera's stream and camera info on one topic): the router
  // knows the key once, and every service on it answers each query.
  std::map<std::string, std::vector<std::shared_ptr<ServiceEntry>>> services;
  // Keys whose last service was withdrawn, waiting to be sent as unregister commands by
  // send_withdrawals.
  std::deque<std::string> withdrawals;
  // Keys that got their first service since the last registration pass.
  std::deque<std::string> registrations;
  // Tickets: withdraw takes ++withdrawals_posted and waits until withdrawals_sent reaches it.
  // Example: two withdrawals take tickets 1 and 2; one pass that swapped both sets sent to 2 and
  // releases both waiters.
  std::uint64_t withdrawals_posted = 0;
  std::uint64_t withdrawals_sent = 0;

  NodeWorker(Endpoint where, std::string name,
             std::shared_ptr<std::atomic<std::uint64_t>> malformed_count)
      : endpoint(std::move(where)),
        node_name(std::move(name)),
        malformed(std::move(malformed_count)),
        wake_fd(sysutil::posix_call<Error>("cannot make the node's wake-up descriptor", [] {
          return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        })) {}
  NodeWorker(const NodeWorker&) = delete;
  NodeWorker& operator=(const NodeWorker&) = delete;

  void wake() {
    const std::uint64_t one = 1;
    // Retries a write interrupted by a signal; the descriptor is non-blocking, so the write never
    // waits.
    sysutil::retry_eintr([&] { return ::write(wake_fd.get(), &one, sizeof(one)); });
  }

  void add(const std::shared_ptr<ServiceEntry>& entry) {
    {
      std::lock_guard lock(mutex);
      auto& entries = services[entry->key];
      entries.push_back(entry);
      // Only the key's first service queues a registration; later ones share what the router
      // already knows.
      if (entries.size() == 1) registrations.push_back(entry->key);
    }
    wake();
  }

  // Returns once a call of the handler in progress has ended and, when it was the key's last
  // service, the router has been told (that part a bounded wait).
  void withdraw(const std::shared_ptr<ServiceEntry>& entry) {
    // exchange makes a second call return at once, so shutdown and the destructor may both call
    // it.
    if (!entry->active.exchange(false)) return;
    { std::lock_guard call_ended(entry->calling); }
    std::unique_lock lock(mutex);
    const auto found = services.find(entry->key);
    // Returns early when run already cleared the map at exit, or when other entries still serve
    // the key and the router must keep it; std::erase compares the shared pointers.
    if (found == services.end() || std::erase(found->second, entry) == 0 || !found->second.empty())
      return;
    services.erase(found);
    withdrawals.push_back(entry->key);
    const auto ticket = ++withdrawals_posted;
    lock.unlock();
    wake();
    lock.lock();
    // Called from a handler on the worker thread, the worker cannot send until this returns, so
    // the wait runs its full WITHDRAW_WAIT.
    withdrawn_cv.wait_for(lock, WITHDRAW_WAIT, [&] { return withdrawals_sent >= ticket; });
  }

  void run(std::stop_token stop);

 private:
  struct Link {
    zmq::socket_t socket;
    std::string router_instance;
    // Reset by a welcome in handle; keep_handshake measures the patience from it.
    std::optional<Clock::time_point> unanswered_since;  // the first handshake since the last answer
    Clock::time_point next_heartbeat;
    Clock::time_point next_registration;
    // Limits the warning to one per outage; cleared by the next welcome.
    bool warned = false;
  };

  void send(Link& link, Parts parts);
  void send_registrations(Link& link, bool all);
  void send_withdrawals(Link& link);
  void handle(Link& link, Parts& parts);
  void answer(Link& link, Parts& parts);
  static std::optional<Parts> call(const std::string& key, ServiceEntry& entry,
                                   const zmq::message_t& request);
  void keep_handshake(Link& link);
};

void NodeWorker::run(std::stop_token stop) {
  // next_heartbeat is now, so the first hello goes out on the first pass.
  Link link{make_socket(zmq::socket_type::dealer), {},   std::nullopt, Clock::now(),
            Clock::now() + REGISTER_PERIOD,        false};
  // A random identity, by which the router's socket tells this node from its other peers.
  link.socket.set(zmq::sockopt::routing_id, "node-" + random_hex(8));
  link.socket.set(zmq::sockopt::sndhwm, query_hwm);
  link.socket.set(zmq::sockopt::rcvhwm, query_hwm);
  if (endpoint.ipv6()) link.socket.set(zmq::sockopt::ipv6, 1);
  link.socket.connect(endpoint.address(Plane::query));
  Parts parts;
  while (!stop.stop_requested()) {
    keep_handshake(link);
    send_registrations(link, false);
    send_withdrawals(link);
    std::array<zmq::pollitem_t, 2> items{
        {{link.socket.handle(), 0, ZMQ_POLLIN, 0}, {nullptr, wake_fd.get(), ZMQ_POLLIN, 0}}};
    // The 100 ms time-out bounds how late heartbeats and periodic registrations run and how long a
    // stop request goes unseen.
    poll(items, std::chrono::milliseconds(100));
    if (items[1].revents & ZMQ_POLLIN) {
      std::uint64_t count;
      // Reading resets the eventfd counter, so the next poll waits again; the descriptor is
      // non-blocking, so a spurious read cannot hang.
      [[maybe_unused]] const auto ignored = ::read(wake_fd.get(), &count, sizeof(count));
    }
    // At most 64 commands per pass, so a flood of queries cannot starve handshakes, registrations
    // and withdrawals.
    for (int i = 0; i < 64 && recv_parts(link.socket, parts, true); ++i) handle(link, parts);
  }
  // Withdraw whatever is still served, so that queries do not wait for a node that is gone.
  {
    // At stop, marks every entry inactive and queues every key for one last send, so the router
    // stops dispatching to this node; later withdraw calls find their key gone and return.
    std::lock_guard lock(mutex);
    for (auto& [key, entries] : services) {
      for (auto& entry : entries) entry->active = false;
      withdrawals.push_back(key);
    }
    services.clear();
  }
  send_withdrawals(link);
}

void NodeWorker::send(Link& link, Parts parts) { send_parts(link.socket, parts, true); }

void NodeWorker::keep_handshake(Link& link) {
  const auto now = Clock::now();
  // Example: hellos at 0, 1, 2 and 3 s go unanswered; the first pass after 3 s past the first logs
  // once.
  if (!link.warned && link.unanswered_since && now - *link.unanswered_since > HANDSHAKE_PATIENCE) {
    log(LogLevel::warning, "no bus router answers the handshake at " +
                               endpoint.address(Plane::query) + " (" + endpoint.text +
                               ") after 3 s; node " + node_name + " keeps trying");
    link.warned = true;
  }
  if (now < link.next_heartbeat) return;
  link.next_heartbeat = now + HEARTBEAT_PERIOD;
  // Keeps the time of the first unanswered hello; later hellos do not move it.
  if (!link.unanswered_since) link.unanswered_since = now;
  Parts ask;
  ask.push_back(text_frame(hello));
  send(link, std::move(ask));
}

void NodeWorker::send_registrations(Link& link, bool all) {
  std::vector<std::string> keys;
  {
    std::lock_guard lock(mutex);
    const auto now = Clock::now();
    // A full pass every REGISTER_PERIOD or when all is set; it covers the new keys too, so both
    // branches clear registrations.
    if (all || now >= link.next_registration) {
      link.next_registration = now + REGISTER_PERIOD;
      for (const auto& [key, entry] : services) keys.push_back(key);
      registrations.clear();
    } else {
      keys.assign(registrations.begin(), registrations.end());
      registrations.clear();
    }
  }
  // Sends happen after the lock is released, so add and withdraw from other threads are not held
  // up by the socket.
  for (const auto& key : keys) {
    Parts parts;
    parts.push_back(text_frame(register_service));
    parts.push_back(text_frame(key));
    send(link, std::move(parts));
  }
}

void NodeWorker::send_withdrawals(Link& link) {
  std::deque<std::string> keys;
  std::uint64_t posted;
  {
    std::lock_guard lock(mutex);
    keys.swap(withdrawals);
    // Read under the same lock as the swap, so every swapped key's ticket is at most posted.
    posted = withdrawals_posted;
  }
  for (const auto& key : keys) {
    Parts parts;
    parts.push_back(text_frame(unregister_service));
    parts.push_back(text_frame(key));
    send(link, std::move(parts));
  }
  std::lock_guard lock(mutex);
  // Set even when no key was queued; the notify wakes each withdraw whose ticket is now covered.
  withdrawals_sent = posted;
  withdrawn_cv.notify_all();
}

void NodeWorker::handle(Link& link, Parts& parts) {
  // An empty message yields an empty command and is counted as malformed.
  const auto command = parts.empty() ? std::string() : to_string(parts[0]);
  if (command == welcome && parts.size() == 3) {
    const auto instance = to_string(parts[2]);
    if (link.warned)
      log(LogLevel::info,
          "the bus router at " + endpoint.text + " answers; node " + node_name + " is connected");
    link.warned = false;
    link.unanswered_since.reset();
    // A new router instance knows none of our services yet.
    const bool restarted = instance != link.router_instance;
    link.router_instance = instance;
    if (restarted) send_registrations(link, true);
  } else if (command == query && parts.size() == 5 && decode_header(to_span(parts[3]))) {
    answer(link, parts);
  } else {
    ++*malformed;
  }
}

// QUERY id key header body -> one reply per service on the key: MORE id key header body for each
// but the last, REPLY id key header body for the last; NOSVC id when none serves it any more.
void NodeWorker::answer(Link& link, Parts& parts) {
  const auto key = to_string(parts[2]);
  std::vector<std::shared_ptr<ServiceEntry>> entries;
  {
    std::lock_guard lock(mutex);
    const auto found = services.find(key);
    // A copy of the vector, so handlers run without mutex and may add or withdraw services from
    // inside.
    if (found != services.end()) entries = found->second;
  }
  std::vector<Parts> replies;
  for (const auto& entry : entries) {
    // call returns nothing for an entry withdrawn since the copy, so it gives no reply.
    if (auto answered = call(key, *entry, parts[4])) replies.push_back(std::move(*answered));
  }
  if (replies.empty()) {
    Parts response;
    response.push_back(text_frame(no_service));
    // Moved, since nothing else uses the id on this path.
    response.push_back(std::move(parts[1]));
    send(link, std::move(response));
    return;
  }
  for (std::size_t i = 0; i < replies.size(); ++i) {
    Parts response;
    // Example: three replies go out as MORE, MORE, REPLY; the router stops awaiting this node only
    // on REPLY.
    response.push_back(text_frame(i + 1 < replies.size() ? more_reply : reply));
    // Copied, since every response carries the id.
    response.push_back(copy_frame(parts[1]));
    response.push_back(text_frame(key));
    std::move(replies[i].begin(), replies[i].end(), std::back_inserter(response));
    send(link, std::move(response));
  }
}

// The header and body of one service's reply, or nothing when it was withdrawn meanwhile.
std::optional<Parts> NodeWorker::call(const std::string& key, ServiceEntry& entry,
                                      const zmq::message_t& request) {
  // Held through handler and serializer, so withdraw waits for both.
  std::lock_guard calling(entry.calling);
  if (!entry.active) return std::nullopt;
  Header header;
  header.timestamp = now_ns();
  Bytes body;
  std::optional<std::string> failure;
  try {
    const auto bytes = to_span(request);
    const auto result = entry.handler(Bytes(bytes.begin(), bytes.end()));
    body = entry.serializer(result);
    // JSON only when the serializer holds exactly the function pointer to serialize_json; any
    // other callable, even one wrapping it, is marked as bytes.
    const auto* plain = entry.serializer.target<Bytes (*)(const nlohmann::ordered_json&)>();
    header.encoding = plain != nullptr && *plain == &serialization::serialize_json
                          ? Encoding::json
                          : Encoding::bytes;
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    // Whatever a handler throws must not end the thread that serves every service of the node.
    failure = "unknown error";
  }
  if (failure) {
    log(LogLevel::error, "query service " + key + " failed: " + *failure);
    // A failed call still answers: the error flag plus a JSON body {"error": text}, so the
    // querying side gets an error reply instead of waiting out its time-out.
    header.flags |= flags::error;
    header.encoding = Encoding::json;
    body = serialization::serialize_json(nlohmann::ordered_json{{"error", *failure}});
  }
  Parts frames;
  frames.push_back(header_frame(header));
  frames.push_back(zmq::message_t(body.data(), body.size()));
  return frames;
}

}  // namespace detail

namespace {

Header publisher_header(const std::string& key, const nlohmann::ordered_json& qos, bool& block) {
  // A null qos takes every default; a value neither null nor a map throws.
  if (!qos.is_null() && !qos.is_object()) throw Error("qos for " + key + " must be a map");
  const auto text = [&](const char* name, const char* fallback) {
    if (qos.is_null() || !qos.contains(name)) return std::string(fallback);
    const auto& value = qos.at(name);
    if (!value.is_string())
      throw Error(std::string("qos ") + name + " for " + key + " must be a text");
    return value.get<std::string>();
  };
  Header header;
  const auto reliability = text("reliability", "best_effort");
  if (reliability == "reliable")
    header.flags |= flags::reliable;
  else if (reliability != "best_effort")
    throw Error("unknown qos reliability: " + reliability);
  const auto congestion = text("congestion_control", "drop");
  if (congestion == "block")
    header.flags |= flags::block;
  else if (congestion != "drop")
    throw Error("unknown qos congestion_control: " + congestion);
  // Returned through block so create_publisher can choose the plane.
  block = congestion == "block";
  const auto priority = text("priority", "data");
  static const std::map<std::string, Priority> priorities{{"real_time", Priority::real_time},
                                                          {"data_high", Priority::data_high},
                                                          {"data", Priority::data},
                                                          {"data_low", Priority::data_low}};
  const auto found = priorities.find(priority);
  if (found == priorities.end()) throw Error("unknown qos priority: " + priority);
  header.priority = found->second;
  // Each call draws a new source, so two publishers on one key carry different values unless the
  // random values collide.
  header.source = detail::random_u32();
  return header;
}

}  // namespace

Publisher::Publisher(std::shared_ptr<detail::PublishPlane> plane, std::string key, Header header,
                     Serializer serializer)
    : _plane(std::move(plane)),
      _key(std::move(key)),
      _header(header),
      _serializer(std::move(serializer)) {}

void Publisher::publish(std::span<const std::uint8_t> payload) {
  zmq::message_t body;
  if (_serializer) {
    // The serializer runs before the plane's lock is taken, so slow encoding does not hold up
    // other publishers of the plane.
    const auto encoded = _serializer(payload);
    body.rebuild(encoded.data(), encoded.size());
  } else {
    body.rebuild(payload.data(), payload.size());
  }
  std::array<zmq::message_t, 3> parts{zmq::message_t(_key.data(), _key.size()),
                                      zmq::message_t(header_size), std::move(body)};
  auto& plane = *_plane;
  std::lock_guard lock(plane.mutex);
  if (plane.closed) throw Error("cannot publish on " + _key + ": its node was shut down");
  Header header = _header;
  // Taken under the plane's lock, so sequence order is send order on the socket: 0, 1, 2 per
  // publisher.
  header.sequence = _next_sequence++;
  header.timestamp = now_ns();
  encode_header(header, std::span<std::uint8_t, header_size>(
                            static_cast<std::uint8_t*>(parts[1].data()), header_size));
  if (!plane.block) {
    // On the drop plane the send result is not checked: a message the socket refuses is lost.
    detail::send_parts(plane.socket, parts, true);
    return;
  }
  // Block: wait for the router to take it, in steps, so that a shutdown is noticed.
  while (!detail::send_parts(plane.socket, parts, false)) {
    if (plane.closing) throw Error("cannot publish on " + _key + ": its node was shut down");
  }
}

// The worker is held weakly, so a Service handle does not keep the worker alive after its node
// shuts down.
Service::Service(std::shared_ptr<detail::NodeWorker> worker,
                 std::shared_ptr<detail::ServiceEntry> entry, std::string key)
    : _worker(worker), _entry(std::move(entry)), _key(std::move(key)) {}

Service::~Service() { shutdown(); }

void Service::shutdown() {
  if (auto worker = _worker.lock()) {
    worker->withdraw(_entry);
  } else {
    // With the worker gone, only the flag is cleared; no unregister can be sent.
    _entry->active = false;
  }
}

Node::Node(std::string name, std::string ns)
    : Node(std::move(name), std::move(ns), Config::from_environment()) {}

Node::Node(std::string name, std::string ns, Config config)
    : _name(std::move(name)), _ns(std::move(ns)), _config(std::move(config)) {
  // Runs before the worker starts, so a hosted router is bound before the worker connects.
  detail::host_router_if_configured(_config);
  auto worker = std::make_shared<detail::NodeWorker>(_config.client_endpoint(), _name, _malformed);
  _worker_thread = sysutil::OwnedThread(
      "quilnet-node", [worker](std::stop_token stop) { worker->run(stop); },
      detail::thread_reports);
  // Stored only after the thread started; if starting throws, the node holds no worker.
  _worker = std::move(worker);
}

Node::~Node() { shutdown(); }

std::shared_ptr<detail::PublishPlane> Node::plane_for(bool block) {
  std::lock_guard lock(_planes_mutex);
  // A null _worker means shutdown already ran.
  if (!_worker) throw Error("node " + _name + " was shut down");
  auto& plane = block ? _block_plane : _drop_plane;
  if (!plane) plane = std::make_shared<detail::PublishPlane>(_config.client_endpoint(), block);
  return plane;
}

std::shared_ptr<Publisher> Node::create_publisher(const std::string& topic,
                                                  const nlohmann::ordered_json& qos,
                                                  Serializer serializer) {
  auto key = make_key(_ns, topic);
  bool block = false;
  // qos is checked before a plane is made, so bad qos throws without opening a socket.
  const auto header = publisher_header(key, qos, block);
  return std::shared_ptr<Publisher>(
      new Publisher(plane_for(block), std::move(key), header, std::move(serializer)));
}

std::shared_ptr<Service> Node::create_service(const std::string& service_name,
                                              ServiceHandler handler,
                                              ResponseSerializer response_serializer) {
  if (!handler) throw Error("a query service needs a handler");
  // An empty serializer falls back to JSON, which also makes call mark replies as JSON.
  if (!response_serializer) response_serializer = &serialization::serialize_json;
  auto key = make_key(_ns, service_name);
  std::shared_ptr<detail::NodeWorker> worker;
  {
    std::lock_guard lock(_planes_mutex);
    if (!_worker) throw Error("node " + _name + " was shut down");
    // Copied under the lock, so a concurrent shutdown cannot leave this call with a moved-from
    // pointer.
    worker = _worker;
  }
  auto entry = std::make_shared<detail::ServiceEntry>();
  entry->key = key;
  entry->handler = std::move(handler);
  entry->serializer = std::move(response_serializer);
  worker->add(entry);
  return std::shared_ptr<Service>(new Service(worker, entry, std::move(key)));
}

void Node::shutdown() {
  // Everything is moved out under the lock, so a second call finds empty members and a thread not
  // started, which makes shutdown idempotent.
  sysutil::OwnedThread thread;
  std::shared_ptr<detail::NodeWorker> worker;
  std::shared_ptr<detail::PublishPlane> planes[2];
  {
    std::lock_guard lock(_planes_mutex);
    thread = std::move(_worker_thread);
    worker = std::move(_worker);
    planes[0] = std::move(_drop_plane);
    planes[1] = std::move(_block_plane);
  }
  for (auto& plane : planes) {
    // Planes close before the worker stops, so a publisher waiting on a block send gives up.
    if (plane) plane->close();
  }
  if (thread.started()) {
    thread.request_stop();
    // The wake makes the worker's poll return at once instead of after up to 100 ms.
    worker->wake();
    // If a handler still runs after a second, this returns anyway; the thread's lambda keeps the
    // worker alive.
    thread.join_for(std::chrono::seconds(1));
  }
}

}  // namespace quilnet
