// Throughput and latency of the bus, printed side by side: through the quilnet router and through
// bare ZeroMQ PUB/SUB, on TCP loopback. Publisher and subscriber are threads of this process; the
// router runs in a child process, as it does beside the sensor processes on the robot.
//
//   quilnet_bench            every figure
//   quilnet_bench --quick    fewer messages (a smoke run)
//   quilnet_bench --router ENDPOINT   (the child) hosts a router until its standard input closes

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "quilnet/node.hpp"
#include "quilnet/query.hpp"
#include "quilnet/router.hpp"
#include "quilnet/subscriber.hpp"
#include "sysutil/posix_call.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A successful bind to the loopback port means it was free at that moment. The socket is closed at
// once, so the port can still be taken before it is used.
bool port_free(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

// The first of `count` consecutive free loopback ports.
int free_ports(int count) {
  // Bases are drawn from 20000 to 49999 until `count` consecutive ports are all free; there is no
  // limit on the number of attempts. For example, with count 4 and base 31000, ports 31000 to
  // 31003 are checked.
  std::mt19937 random(std::random_device{}());
  for (;;) {
    const int base = 20000 + static_cast<int>(random() % 30000);
    bool all = true;
    // The `&& all` stops checking a base at its first taken port.
    for (int i = 0; i < count && all; ++i) all = port_free(base + i);
    if (all) return base;
  }
}

struct Throughput {
  double messages_per_second;
  double megabytes_per_second;
};

// A megabyte here is 1e6 bytes. For example, 20000 messages of 30000 bytes in 2 s give 10000 msg/s
// and 300 MB/s.
Throughput rate(std::size_t size, int count, Clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  return {count / seconds, count * static_cast<double>(size) / seconds / 1e6};
}

// Publisher and subscriber through the router, "block" so that every message counts.
Throughput through_router(const quilnet::Config& config, std::size_t size, int count) {
  // The subscriber is made and ready before the publisher exists, so the first messages are not
  // lost to a subscription still in flight.
  quilnet::Subscriber subscriber("bench/data", config);
  subscriber.wait_ready(5s);
  quilnet::Node node("bench", "bench", config);
  auto publisher = node.create_publisher("data", {{"congestion_control", "block"}});
  const quilnet::Bytes payload(size, 0x5A);
  // The clock starts before the sender thread, so the figure covers everything from the first
  // publish until the last message is received.
  const auto start = Clock::now();
  std::thread sender([&] {
    for (int i = 0; i < count; ++i) publisher->publish(payload);
  });
  int received = 0;
  while (received < count && subscriber.receive(5s)) ++received;
  const auto elapsed = Clock::now() - start;
  sender.join();
  if (received != count) std::fprintf(stderr, "router: %d of %d received\n", received, count);
  return rate(size, count, elapsed);
}

// Bare ZeroMQ: an XPUB that does not drop (the same guarantee as "block"), a SUB, default queues.
Throughput raw_zmq(std::size_t size, int count) {
  zmq::context_t context;
  const auto address = "tcp://127.0.0.1:" + std::to_string(free_ports(1));
  zmq::socket_t pub(context, zmq::socket_type::xpub);
  // Linger 0 keeps closing the socket from waiting on unsent messages.
  pub.set(zmq::sockopt::linger, 0);
  // With xpub_nodrop, the XPUB does not silently drop messages when its queue is full.
  pub.set(zmq::sockopt::xpub_nodrop, 1);
  pub.bind(address);
  zmq::socket_t sub(context, zmq::socket_type::sub);
  sub.set(zmq::sockopt::linger, 0);
  sub.connect(address);
  // A SUB filter matches by prefix; here it is the whole key that is sent.
  sub.set(zmq::sockopt::subscribe, "bench/data");
  zmq::message_t subscription;
  (void)pub.recv(subscription);  // the subscription has arrived: nothing is lost from here
  const std::string key = "bench/data";
  // Each message is sent as three frames: key, a zeroed 24-byte header, and the payload.
  const std::vector<std::uint8_t> header(24, 0);
  const std::vector<std::uint8_t> payload(size, 0x5A);
  const auto start = Clock::now();
  std::thread sender([&] {
    for (int i = 0; i < count; ++i) {
      pub.send(zmq::buffer(key), zmq::send_flags::sndmore);
      pub.send(zmq::buffer(header), zmq::send_flags::sndmore);
      pub.send(zmq::buffer(payload));
    }
  });
  for (int received = 0; received < count; ++received) {
    std::vector<zmq::message_t> parts;
    // One message is read frame by frame until a frame has no more() after it, so `received`
    // counts whole messages.
    do {
      parts.emplace_back();
      (void)sub.recv(parts.back());
    } while (parts.back().more());
  }
  const auto elapsed = Clock::now() - start;
  sender.join();
  return rate(size, count, elapsed);
}

// The vector is taken by value, so sorting leaves the caller's samples alone. For an even count
// this takes the upper middle, for example index 2 of 4 samples.
double median_us(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// How long publish() of one payload takes while a subscriber keeps up.
double median_publish_us(const quilnet::Config& config, std::size_t size, int count,
                         const char* congestion) {
  quilnet::Subscriber subscriber("bench/frames", config);
  subscriber.wait_ready(5s);
  std::atomic<bool> stop{false};
  // The reader drains the subscription on its own thread. Its 50 ms timeout lets it see `stop`
  // soon after it is set.
  std::thread reader([&] {
    while (!stop) subscriber.receive(50ms);
  });
  quilnet::Node node("bench", "bench", config);
  auto publisher = node.create_publisher("frames", {{"congestion_control", congestion}});
  const quilnet::Bytes payload(size, 0x33);
  std::vector<double> samples;
  // Each publish() is timed on its own, so the 1 ms pause is not part of any sample.
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    publisher->publish(payload);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    // A camera publishes at its frame rate, not flat out: let the subscriber keep up.
    std::this_thread::sleep_for(1ms);
  }
  // `stop` must be set before join(), otherwise the reader loop never ends.
  stop = true;
  reader.join();
  return median_us(samples);
}

double median_query_us(const quilnet::Config& config, int count) {
  quilnet::Node node("bench", "bench", config);
  // Every query receives the same fixed JSON reply.
  auto service = node.create_service("camera/info", [](const quilnet::Bytes&) {
    return nlohmann::ordered_json{{"width", 640}, {"height", 480}, {"fps", 30.0}};
  });
  quilnet::QueryClient client(config);
  // The client retries until the service answers at least once, so the timed queries do not
  // include discovery. There is no retry limit.
  while (client.get("bench/camera/info", 2s).empty()) {
  }
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    const auto replies = client.get("bench/camera/info", 2s);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    // Any count of replies other than one is reported, but the round trip is still recorded.
    if (replies.size() != 1) std::fprintf(stderr, "query: %zu replies\n", replies.size());
  }
  return median_us(samples);
}

// The router in a process of its own; it ends when this object closes its standard input.
class RouterProcess {
 public:
  // The pipe's read end becomes the child's standard input through dup2, which leaves the new
  // descriptor without O_CLOEXEC, while both original descriptors close on exec. The parent keeps
  // only the write end. The child is this same executable started with --router, which main sends
  // to host_router.
  explicit RouterProcess(const std::string& endpoint) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    std::string self = "/proc/self/exe";
    std::string flag = "--router";
    std::string where = endpoint;
    char* argv[] = {self.data(), flag.data(), where.data(), nullptr};
    // posix_spawn returns its error number instead of setting errno.
    const int rc = ::posix_spawn(&_pid, "/proc/self/exe", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    _input = fds[1];
    if (rc != 0) throw std::runtime_error("cannot start the router process");
    const auto config = quilnet::Config::for_endpoint(endpoint);
    // Polls every 10 ms, with no limit, until the probe reports this program's router on the
    // client endpoint, so measurements never start before the router is up.
    while (quilnet::probe_router(config.client_endpoint(), 1s) != quilnet::RouterProbe::ours)
      std::this_thread::sleep_for(10ms);
  }
  // Closing the write end gives the child end of file on standard input, which ends host_router.
  // waitpid then reaps the child and is retried if a signal interrupts it.
  ~RouterProcess() {
    ::close(_input);
    int status;
    sysutil::retry_eintr([&] { return ::waitpid(_pid, &status, 0); });
  }
  RouterProcess(const RouterProcess&) = delete;
  RouterProcess& operator=(const RouterProcess&) = delete;

 private:
  pid_t _pid = -1;
  int _input = -1;
};

int host_router(const std::string& endpoint) {
  quilnet::Router router(quilnet::Config::for_endpoint(endpoint));
  char ignored;
  // The router lives for this scope. Reading returns 0 at end of file or -1 on an error other than
  // EINTR, and either one ends the loop and the router.
  while (sysutil::retry_eintr([&] { return ::read(STDIN_FILENO, &ignored, 1); }) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The child's mode is checked before anything else, so the router process never runs the
  // benchmarks itself.
  if (argc == 3 && std::strcmp(argv[1], "--router") == 0) return host_router(argv[2]);
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  // The router's endpoint is the first of four consecutive loopback ports found free.
  const auto endpoint = "tcp/127.0.0.1:" + std::to_string(free_ports(4));
  const auto config = quilnet::Config::for_endpoint(endpoint);
  // The router is started before any measurement and stopped by its destructor when main returns.
  RouterProcess router(endpoint);

  struct Size {
    const char* name;
    std::size_t bytes;
    int count;
  };
  const std::vector<Size> sizes{{"100 B", 100, 200000},
                                {"30 KB", 30000, 20000},
                                {"300 KB", 300000, 3000},
                                {"2 MB", 2000000, 500}};
  std::printf("%-8s | %14s %10s | %14s %10s | %s\n", "payload", "router msg/s", "MB/s",
              "raw zmq msg/s", "MB/s", "router/raw");
  for (const auto& size : sizes) {
    // A quick run sends a twentieth of each count, but at least 20: 500 becomes 25, and 200000
    // becomes 10000.
    const int count = quick ? std::max(size.count / 20, 20) : size.count;
    const auto routed = through_router(config, size.bytes, count);
    const auto raw = raw_zmq(size.bytes, count);
    // The last column is the router's message rate over raw ZeroMQ's. For example, 0.50 means half
    // the raw rate.
    std::printf("%-8s | %14.0f %10.1f | %14.0f %10.1f | %.2f\n", size.name,
                routed.messages_per_second, routed.megabytes_per_second, raw.messages_per_second,
                raw.megabytes_per_second, routed.messages_per_second / raw.messages_per_second);
  }
  const int publishes = quick ? 100 : 2000;
  // The same 300 KB publish is timed with "drop" and then "block" congestion control.
  std::printf("median publish() of 300 KB: %.1f us (drop), %.1f us (block)\n",
              median_publish_us(config, 300000, publishes, "drop"),
              median_publish_us(config, 300000, publishes, "block"));
  std::printf("median query round trip: %.1f us\n", median_query_us(config, quick ? 100 : 2000));
  return 0;
}
