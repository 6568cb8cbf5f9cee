#include "quilnet/router.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include "quilnet/detail/protocol.hpp"
#include "quilnet/detail/threads.hpp"
#include "quilnet/detail/zmq.hpp"
#include "quilnet/error.hpp"
#include "quilnet/log.hpp"
#include "quilnet/wire.hpp"
#include "sysutil/file_descriptor.hpp"
#include "sysutil/posix_call.hpp"

namespace quilnet {

namespace detail {

namespace {

using Clock = std::chrono::steady_clock;
using Parts = std::vector<zmq::message_t>;

constexpr auto BLOCK_SEND_TIMEOUT = std::chrono::milliseconds(2);
constexpr auto IDLE_POLL = std::chrono::milliseconds(100);
// Services re-register every two seconds; one silent for longer than this is gone.
constexpr auto REGISTRATION_LIFETIME = std::chrono::seconds(10);
constexpr auto LONGEST_QUERY = std::chrono::seconds(60);
constexpr std::size_t MOST_PENDING_QUERIES = 10000;
// Echoes that wait for room at their subscribers; more sync subscriptions than this are refused.
constexpr std::size_t MOST_WAITING_ECHOES = 10000;
// A subscription is a key or a key prefix: nothing longer is taken, so one cannot cost the
// subscription table megabytes.
constexpr std::int64_t MOST_SUBSCRIPTION_BYTES = 4096;
// The work of one pass on each plane, so that no peer holds up the others.
constexpr std::size_t BATCH = 256;

std::optional<long long> parse_decimal(const zmq::message_t& frame) {
  const auto text = to_string(frame);
  if (text.empty() || text.size() > 18) return std::nullopt;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::size_t size_of(const Parts& parts) {
  std::size_t size = 0;
  for (const auto& part : parts) size += part.size();
  return size;
}

bool valid_message(const Parts& parts) {
  if (parts.size() != 3) return false;
  const auto key = to_string(parts[0]);
  return !key.empty() && key.front() != '@' && decode_header(to_span(parts[1])).has_value();
}

}  // namespace

struct PendingQuery {
  std::size_t bytes = 0;  // what it holds of the client's frames
  std::string client;
  zmq::message_t query_id;
  std::string key;
  zmq::message_t header;
  zmq::message_t body;
  std::set<std::string> awaited;  // services that have not answered yet
  bool dispatched = false;
  Clock::time_point deadline;
};

// Everything the router thread uses; shared with the Router so that an abandoned thread never
// touches a dead object.
struct RouterCore {
  zmq::socket_t subscribers = make_socket(zmq::socket_type::xpub);
  zmq::socket_t drop_publishers = make_socket(zmq::socket_type::xsub);
  zmq::socket_t block_publishers = make_socket(zmq::socket_type::xsub);
  zmq::socket_t queries = make_socket(zmq::socket_type::router);
  std::string instance = random_hex(8);

  std::atomic<std::uint64_t> forwarded{0};
  std::atomic<std::uint64_t> malformed{0};
  std::atomic<std::uint64_t> query_count{0};
  std::atomic<std::uint64_t> refused{0};

  // Fixed before the thread starts.
  std::size_t most_pending_bytes_per_client = 0;
  std::size_t most_pending_bytes = 0;

  // Router thread only.
  std::optional<Parts> held_block;  // a block message waiting for room on every subscriber
  std::deque<std::string> echoes;   // sync keys whose echo waits for room at its subscribers
  std::size_t pending_bytes = 0;
  std::unordered_map<std::string, std::size_t>
      pending_bytes_of;  // client -> bytes of its pending queries
  std::unordered_map<std::string, std::map<std::string, Clock::time_point>>
      services;  // key -> identity -> seen
  std::map<std::uint64_t, PendingQuery> pending;
  std::uint64_t next_query = 1;
  Clock::time_point next_sweep = Clock::now();

  void bind(const Endpoint& endpoint);
  void run(std::stop_token stop);

 private:
  void serve_subscriptions();
  void send_echoes();
  void forward_drop();
  void forward_block();
  void serve_queries();
  void handle_command(Parts& parts);
  void start_query(const std::string& client, Parts& parts);
  void dispatch(std::uint64_t id, PendingQuery& query);
  void handle_reply(const std::string& service, Parts& parts, bool last);
  void handle_no_service(const std::string& service, Parts& parts);
  bool admit(const std::string& client, std::size_t bytes);
  void finish(std::uint64_t id);
  void sweep();
  bool send_to(const std::string& identity, Parts parts);
  std::chrono::milliseconds poll_timeout() const;
};

void RouterCore::bind(const Endpoint& endpoint) {
  const std::array<std::pair<zmq::socket_t*, Plane>, 4> planes{
      {{&subscribers, Plane::subscribe},
       {&drop_publishers, Plane::publish_drop},
       {&block_publishers, Plane::publish_block},
       {&queries, Plane::query}}};
  for (auto [socket, plane] : planes) {
    if (endpoint.ipv6()) socket->set(zmq::sockopt::ipv6, 1);
    const auto address = endpoint.address(plane);
    try {
      socket->bind(address);
    } catch (const zmq::error_t& error) {
      throw Error("cannot bind the bus router at " + address + " (for " + endpoint.text +
                  "): " + error.what());
    }
  }
}

void RouterCore::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::array<zmq::pollitem_t, 4> items{{{subscribers.handle(), 0, ZMQ_POLLIN, 0},
                                          {drop_publishers.handle(), 0, ZMQ_POLLIN, 0},
                                          {queries.handle(), 0, ZMQ_POLLIN, 0},
                                          {block_publishers.handle(), 0, ZMQ_POLLIN, 0}}};
    // While a block message is held, the block plane is not read: its publishers feel the wait.
    const std::size_t count = held_block ? 3 : 4;
    poll(std::span(items.data(), count),
         held_block ? std::chrono::milliseconds(0) : poll_timeout());
    if (items[0].revents & ZMQ_POLLIN) serve_subscriptions();
    if (!echoes.empty()) send_echoes();
    if (items[1].revents & ZMQ_POLLIN) forward_drop();
    if (items[2].revents & ZMQ_POLLIN) serve_queries();
    if (held_block || (items[3].revents & ZMQ_POLLIN)) forward_block();
    sweep();
  }
}

std::chrono::milliseconds RouterCore::poll_timeout() const {
  if (!echoes.empty()) return std::chrono::milliseconds(1);
  auto timeout = IDLE_POLL;
  const auto now = Clock::now();
  for (const auto& [id, query] : pending) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(query.deadline - now) +
                      std::chrono::milliseconds(1);
    timeout = std::clamp(left, std::chrono::milliseconds(0), timeout);
  }
  return timeout;
}

void RouterCore::serve_subscriptions() {
  Parts parts;
  for (std::size_t i = 0; i < BATCH && recv_parts(subscribers, parts, true); ++i) {
    const auto frame = to_span(parts.front());
    if (frame.empty() || frame[0] != 1) continue;
    std::string topic(reinterpret_cast<const char*>(frame.data()) + 1, frame.size() - 1);
    if (!topic.starts_with(sync_prefix)) continue;
    if (echoes.size() >= MOST_WAITING_ECHOES) {
      ++refused;
      continue;
    }
    echoes.push_back(std::move(topic));
  }
}

// Subscriptions of one subscriber are applied in order: when it sees the echo of its sync key,
// every subscription it made before is live. An echo is never dropped: like a block message it
// waits for room at every subscriber it matches, each echo on its own, so that one subscriber
// without room holds up only the echoes it would receive.
void RouterCore::send_echoes() {
  subscribers.set(zmq::sockopt::xpub_nodrop, 1);
  for (auto tries = std::min(echoes.size(), BATCH); tries > 0; --tries) {
    auto topic = std::move(echoes.front());
    echoes.pop_front();
    Header header;
    header.timestamp = now_ns();
    std::array<zmq::message_t, 3> echo{text_frame(topic), header_frame(header), zmq::message_t()};
    if (!send_parts(subscribers, echo, true)) echoes.push_back(std::move(topic));
  }
  subscribers.set(zmq::sockopt::xpub_nodrop, 0);
}

void RouterCore::forward_drop() {
  Parts parts;
  subscribers.set(zmq::sockopt::xpub_nodrop, 0);
  for (std::size_t i = 0; i < BATCH && recv_parts(drop_publishers, parts, true); ++i) {
    if (!valid_message(parts)) {
      ++malformed;
      continue;
    }
    send_parts(subscribers, parts, true);
    ++forwarded;
  }
}

void RouterCore::forward_block() {
  subscribers.set(zmq::sockopt::xpub_nodrop, 1);
  for (std::size_t i = 0; i < BATCH; ++i) {
    if (!held_block) {
      Parts parts;
      if (!recv_parts(block_publishers, parts, true)) break;
      if (!valid_message(parts)) {
        ++malformed;
        continue;
      }
      held_block = std::move(parts);
    }
    // XPUB cannot report room to write: a short send time-out, retried between the other planes.
    if (!send_parts(subscribers, *held_block, false)) break;
    held_block.reset();
    ++forwarded;
  }
  subscribers.set(zmq::sockopt::xpub_nodrop, 0);
}

void RouterCore::serve_queries() {
  Parts parts;
  for (std::size_t i = 0; i < BATCH && recv_parts(queries, parts, true); ++i) handle_command(parts);
}

void RouterCore::handle_command(Parts& parts) {
  if (parts.size() < 2) {
    ++malformed;
    return;
  }
  const std::string identity = to_string(parts[0]);
  const std::string command = to_string(parts[1]);
  if (command == hello && parts.size() == 2) {
    send_to(identity, [&] {
      Parts answer;
      answer.push_back(text_frame(welcome));
      answer.push_back(text_frame(protocol_version));
      answer.push_back(text_frame(instance));
      return answer;
    }());
  } else if (command == register_service && parts.size() == 3) {
    const auto key = to_string(parts[2]);
    services[key][identity] = Clock::now();
    for (auto& [id, query] : pending) {
      if (!query.dispatched && query.key == key) dispatch(id, query);
    }
  } else if (command == unregister_service && parts.size() == 3) {
    const auto found = services.find(to_string(parts[2]));
    if (found != services.end()) {
      found->second.erase(identity);
      if (found->second.empty()) services.erase(found);
    }
  } else if (command == query && parts.size() == 7) {
    start_query(identity, parts);
  } else if ((command == reply || command == more_reply) && parts.size() == 6) {
    handle_reply(identity, parts, command == reply);
  } else if (command == no_service && parts.size() == 3) {
    handle_no_service(identity, parts);
  } else {
    ++malformed;
  }
}

// [client] QUERY id key timeout-ms header body
void RouterCore::start_query(const std::string& client, Parts& parts) {
  const auto timeout_ms = parse_decimal(parts[4]);
  if (!timeout_ms || !decode_header(to_span(parts[5]))) {
    ++malformed;
    return;
  }
  ++query_count;
  PendingQuery query;
  query.bytes = size_of(parts);
  query.client = client;
  query.query_id = std::move(parts[2]);
  query.key = to_string(parts[3]);
  query.header = std::move(parts[5]);
  query.body = std::move(parts[6]);
  query.deadline = Clock::now() + std::min<std::chrono::milliseconds>(
                                      std::chrono::milliseconds(*timeout_ms), LONGEST_QUERY);
  if (!admit(client, query.bytes)) {
    log(LogLevel::warning,
        "router: too many queries or bytes waiting; one on " + query.key + " ends at once");
    ++refused;
    Parts answer;
    answer.push_back(text_frame(done));
    answer.push_back(std::move(query.query_id));
    send_to(client, std::move(answer));
    return;
  }
  const auto id = next_query++;
  auto& stored = pending.emplace(id, std::move(query)).first->second;
  dispatch(id, stored);
}

// Takes a query's bytes into the bounds of what waits, in all and for its client.
bool RouterCore::admit(const std::string& client, std::size_t bytes) {
  auto& of_client = pending_bytes_of[client];
  if (pending.size() >= MOST_PENDING_QUERIES || pending_bytes + bytes > most_pending_bytes ||
      of_client + bytes > most_pending_bytes_per_client) {
    if (of_client == 0) pending_bytes_of.erase(client);
    return false;
  }
  of_client += bytes;
  pending_bytes += bytes;
  return true;
}

// A query with no service yet waits (until its deadline) for one to register.
void RouterCore::dispatch(std::uint64_t id, PendingQuery& query) {
  const auto found = services.find(query.key);
  if (found == services.end()) return;
  // A copy: a send to a peer that is gone removes it from the registry.
  std::vector<std::string> identities;
  for (const auto& [service, seen] : found->second) identities.push_back(service);
  const auto id_text = std::to_string(id);
  for (const auto& service : identities) {
    if (query.awaited.count(service)) continue;
    Parts ask;
    ask.push_back(text_frame(detail::query));
    ask.push_back(text_frame(id_text));
    ask.push_back(text_frame(query.key));
    ask.push_back(copy_frame(query.header));
    ask.push_back(copy_frame(query.body));
    if (send_to(service, std::move(ask))) query.awaited.insert(service);
  }
  query.dispatched = !query.awaited.empty();
}

// [service] REPLY id key header body, or MORE id key header body from a socket that serves the
// key several times and has further replies to send.
void RouterCore::handle_reply(const std::string& service, Parts& parts, bool last) {
  const auto id = parse_decimal(parts[2]);
  if (!id || !decode_header(to_span(parts[4]))) {
    ++malformed;
    return;
  }
  const auto found = pending.find(static_cast<std::uint64_t>(*id));
  if (found == pending.end() || !found->second.awaited.contains(service))
    return;  // late or unasked
  auto& query = found->second;
  if (last) query.awaited.erase(service);
  Parts answer;
  answer.push_back(text_frame(reply));
  answer.push_back(copy_frame(query.query_id));
  answer.push_back(std::move(parts[3]));
  answer.push_back(std::move(parts[4]));
  answer.push_back(std::move(parts[5]));
  send_to(query.client, std::move(answer));
  if (query.awaited.empty()) finish(found->first);
}

// [service] NOSVC id: the service was withdrawn before the query reached it.
void RouterCore::handle_no_service(const std::string& service, Parts& parts) {
  const auto id = parse_decimal(parts[2]);
  if (!id) {
    ++malformed;
    return;
  }
  const auto found = pending.find(static_cast<std::uint64_t>(*id));
  if (found == pending.end()) return;
  auto registered = services.find(found->second.key);
  if (registered != services.end()) {
    registered->second.erase(service);
    if (registered->second.empty()) services.erase(registered);
  }
  if (found->second.awaited.erase(service) != 0 && found->second.awaited.empty())
    finish(found->first);
}

void RouterCore::finish(std::uint64_t id) {
  auto found = pending.find(id);
  pending_bytes -= found->second.bytes;
  const auto of_client = pending_bytes_of.find(found->second.client);
  of_client->second -= found->second.bytes;
  if (of_client->second == 0) pending_bytes_of.erase(of_client);
  Parts answer;
  answer.push_back(text_frame(done));
  answer.push_back(std::move(found->second.query_id));
  send_to(found->second.client, std::move(answer));
  pending.erase(found);
}

void RouterCore::sweep() {
  const auto now = Clock::now();
  for (auto it = pending.begin(); it != pending.end();) {
    const auto id = it->first;
    ++it;
    if (pending.at(id).deadline <= now) finish(id);
  }
  if (now < next_sweep) return;
  next_sweep = now + std::chrono::seconds(1);
  for (auto it = services.begin(); it != services.end();) {
    std::erase_if(it->second,
                  [&](const auto& entry) { return now - entry.second > REGISTRATION_LIFETIME; });
    it = it->second.empty() ? services.erase(it) : std::next(it);
  }
}

// False when the peer is gone (it is then forgotten as a service) or cannot take more now.
bool RouterCore::send_to(const std::string& identity, Parts parts) {
  parts.insert(parts.begin(), text_frame(identity));
  try {
    return send_parts(queries, parts, true);
  } catch (const zmq::error_t& error) {
    if (error.num() != EHOSTUNREACH) throw;
    for (auto it = services.begin(); it != services.end();) {
      it->second.erase(identity);
      it = it->second.empty() ? services.erase(it) : std::next(it);
    }
    return false;
  }
}

}  // namespace detail

Router::Router(const Config& config)
    : _endpoints(config.router_endpoints()), _core(std::make_shared<detail::RouterCore>()) {
  auto& core = *_core;
  core.subscribers.set(zmq::sockopt::xpub_verbose, 1);
  core.subscribers.set(zmq::sockopt::sndhwm, detail::router_outbound_hwm);
  core.subscribers.set(zmq::sockopt::sndtimeo,
                       static_cast<int>(detail::BLOCK_SEND_TIMEOUT.count()));
  for (auto* publishers : {&core.drop_publishers, &core.block_publishers})
    publishers->set(zmq::sockopt::rcvhwm, detail::router_inbound_hwm);
  core.queries.set(zmq::sockopt::router_mandatory, 1);
  core.queries.set(zmq::sockopt::router_handover, 1);
  core.queries.set(zmq::sockopt::sndhwm, detail::query_hwm);
  core.queries.set(zmq::sockopt::rcvhwm, detail::query_hwm);
  // ZeroMQ refuses a larger frame before reading it, and disconnects its sender.
  core.subscribers.set(zmq::sockopt::maxmsgsize, detail::MOST_SUBSCRIPTION_BYTES);
  for (auto* socket : {&core.drop_publishers, &core.block_publishers, &core.queries}) {
    socket->set(zmq::sockopt::maxmsgsize, config.max_frame_size);
  }
  const auto frame = std::min(static_cast<std::size_t>(config.max_frame_size), SIZE_MAX / 4);
  core.most_pending_bytes_per_client = 2 * frame;
  core.most_pending_bytes = 4 * frame;
  for (const auto& endpoint : _endpoints) core.bind(endpoint);
  // The router takes everything from publishers, so that no publisher waits for subscriptions to
  // travel two hops; subscribers are matched at the router.
  for (auto* publishers : {&core.drop_publishers, &core.block_publishers}) {
    const std::uint8_t subscribe_all = 1;
    publishers->send(zmq::buffer(&subscribe_all, 1));
  }
  _thread = sysutil::OwnedThread(
      "quilnet-router", [core = _core](std::stop_token stop) { core->run(stop); },
      detail::thread_reports);
}

Router::~Router() = default;

RouterStats Router::stats() const {
  return {_core->forwarded.load(), _core->malformed.load(), _core->query_count.load(),
          _core->refused.load()};
}

namespace {

// A connect bounded by `timeout`: an address that drops packets would otherwise hold the caller
// for the kernel's whole retry time (minutes).
bool connects(int fd, const sockaddr* address, socklen_t length,
              std::chrono::milliseconds timeout) {
  if (::connect(fd, address, length) == 0) return true;
  if (errno != EINPROGRESS && errno != EINTR) return false;
  pollfd item{fd, POLLOUT, 0};
  const int ready = sysutil::retry_eintr_for(timeout, [&](std::chrono::milliseconds left) {
    return ::poll(&item, 1, static_cast<int>(left.count()));
  });
  if (ready <= 0) return false;
  int error = 0;
  socklen_t size = sizeof(error);
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// Whether anything accepts connections on the endpoint's query port.
bool something_listens(const Endpoint& endpoint, std::chrono::milliseconds timeout) {
  if (endpoint.kind == Endpoint::Kind::ipc) {
    const auto path = endpoint.path + ".3";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const sysutil::FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    return sysutil::retry_eintr([&] {
             return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address),
                              sizeof(address));
           }) == 0;
  }
  std::string host = endpoint.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host == "*") host = "127.0.0.1";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(endpoint.port + 3).c_str(), &hints, &found) != 0)
    return false;
  bool listens = false;
  for (auto* candidate = found; candidate != nullptr && !listens; candidate = candidate->ai_next) {
    const sysutil::FileDescriptor fd(::socket(candidate->ai_family,
                                              candidate->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                              candidate->ai_protocol));
    if (!fd) continue;
    listens = connects(fd.get(), candidate->ai_addr, candidate->ai_addrlen, timeout);
  }
  ::freeaddrinfo(found);
  return listens;
}

}  // namespace

RouterProbe probe_router(const Endpoint& endpoint, std::chrono::milliseconds timeout) {
  if (!something_listens(endpoint, timeout)) return RouterProbe::absent;
  auto socket = detail::make_socket(zmq::socket_type::dealer);
  if (endpoint.ipv6()) socket.set(zmq::sockopt::ipv6, 1);
  socket.connect(endpoint.address(Plane::query));
  std::array<zmq::message_t, 1> ask{zmq::message_t(detail::hello.data(), detail::hello.size())};
  detail::send_parts(socket, ask, true);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<zmq::message_t> answer;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return RouterProbe::foreign;
    zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
    if (detail::poll(std::span(&item, 1), left) == 0) continue;
    if (detail::recv_parts(socket, answer, true) && !answer.empty() &&
        detail::to_string(answer[0]) == detail::welcome) {
      return RouterProbe::ours;
    }
  }
}

std::unique_ptr<Router> ensure_router(const Config& config) {
  constexpr auto handshake_timeout = std::chrono::seconds(2);
  const auto endpoint = config.router_endpoints().front();
  const auto foreign = [&] {
    return Error("the bus endpoint " + endpoint.text +
                 " is held by something that is not a quilnet router (" +
                 endpoint.address(Plane::query) + " does not answer the handshake)");
  };
  switch (probe_router(endpoint, handshake_timeout)) {
    case RouterProbe::ours:
      return nullptr;
    case RouterProbe::foreign:
      throw foreign();
    case RouterProbe::absent:
      break;
  }
  try {
    return std::make_unique<Router>(config);
  } catch (const Error&) {
    // Another process may have started its router between the probe and the bind.
    if (probe_router(endpoint, handshake_timeout) == RouterProbe::ours) return nullptr;
    throw;
  }
}

}  // namespace quilnet
