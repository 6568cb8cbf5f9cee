// bus_probe: subscribes to keys of the robot's bus, decodes every message and counts the good and
// the bad ones; for the system's tests, the soak, and by hand. See --help.

#include <signal.h>
#include <sys/prctl.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "message_check.hpp"
#include "quilnet/config.hpp"
#include "quilnet/subscriber.hpp"

namespace {

using namespace std::chrono_literals;

// Passed to CLI::App below, so it is the text that --help prints.
const char* const DESCRIPTION = R"(Subscribes to keys of the robot's bus and decodes what arrives.

Each STREAM is KIND=KEY, KIND one of scan, image, depth, imu; KEY a full key ("robot/lidar/scan").
Every --interval seconds, and once at the end, one JSON line goes to standard output:
  {"seconds": 10.0, "streams": {"KEY": {"received": N, "bad": N, "last": "..."}}}
"bad" counts messages that do not decode or decode to nothing; "last" describes the newest good
message, or why the newest bad one was bad. The bus is the one QUILNET_ZENOH_CONFIG names, as for
the robot's own programs. Ends after --seconds (0: never), on SIGINT or SIGTERM, or with its parent.)";

// What one key has brought so far; written by its subscriber's thread, read by the main thread.
struct Tally {
  // Guards the three counters below: taken once per message by the subscriber's callback and once
  // per stream by report, so a report never shows a count from halfway through an update.
  std::mutex mutex;
  std::uint64_t received = 0;
  std::uint64_t bad = 0;
  std::string last;
};

struct Stream {
  std::string key;
  // Shared with the subscriber's callback, which holds its own copy of the pointer, so moving a
  // Stream into the vector leaves the callback's tally valid.
  std::shared_ptr<Tally> tally = std::make_shared<Tally>();
  std::unique_ptr<quilnet::Subscriber> subscriber;
};

Stream subscribe(const std::string& spec, const quilnet::Config& config) {
  // Splits at the first '=': "image=robot/camera/front" gives kind "image" and key
  // "robot/camera/front"; any later '=' stays in the key.
  const auto equals = spec.find('=');
  const auto kind =
      equals == std::string::npos ? std::nullopt : bus_probe::kind_named(spec.substr(0, equals));
  // Rejects a spec with no '=', an unknown kind, or an empty key such as "scan=".
  if (!kind || equals + 1 == spec.size())
    throw CLI::ValidationError("STREAM", "not KIND=KEY: " + spec);
  Stream stream;
  stream.key = spec.substr(equals + 1);
  stream.subscriber = std::make_unique<quilnet::Subscriber>(
      stream.key,
      [kind = *kind, tally = stream.tally](const quilnet::Sample& sample) {
        // Decoded before the lock is taken, so a slow check does not hold up report or the next
        // message.
        const auto verdict = bus_probe::check_message(kind, sample.payload);
        std::lock_guard lock(tally->mutex);
        ++tally->received;
        if (!verdict.good) ++tally->bad;
        // Overwritten by good and bad messages alike, so it always describes the newest message.
        tally->last = verdict.description;
      },
      config);
  return stream;
}

void report(const std::vector<Stream>& streams, std::chrono::steady_clock::duration elapsed) {
  nlohmann::ordered_json line;
  line["seconds"] = std::chrono::duration<double>(elapsed).count();
  auto& entries = line["streams"] = nlohmann::ordered_json::object();
  for (const auto& stream : streams) {
    std::lock_guard lock(stream.tally->mutex);
    entries[stream.key] = {{"received", stream.tally->received},
                           {"bad", stream.tally->bad},
                           {"last", stream.tally->last}};
  }
  // std::endl flushes each line, so a reader of redirected output sees whole report lines as they
  // are made.
  std::cout << line.dump() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Taken by sigtimedwait below; blocked before any subscriber thread starts, so threads inherit
  // it.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  CLI::App app(DESCRIPTION, "bus_probe");
  double interval = 10.0;
  double seconds = 0.0;
  std::vector<std::string> specs;
  app.add_option("--interval", interval, "Seconds between reports")->check(CLI::Range(0.1, 3600.0));
  app.add_option("--seconds", seconds, "How long to run (0: until a signal)")
      ->check(CLI::NonNegativeNumber);
  app.add_option("STREAM", specs, "KIND=KEY")->required();
  CLI11_PARSE(app, argc, argv);

  std::vector<Stream> streams;
  try {
    const auto config = quilnet::Config::from_environment();
    for (const auto& spec : specs) streams.push_back(subscribe(spec, config));
  } catch (const std::exception& error) {
    std::cerr << "bus_probe: " << error.what() << "\n";
    // A bad bus configuration or STREAM ends the program before any report is written.
    return 2;
  }

  const auto begin = std::chrono::steady_clock::now();
  const auto end = begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(seconds));
  auto next_report = begin;
  bool reported_now = false;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (seconds > 0 && now >= end) break;
    // Each report time is begin plus a whole number of intervals, so the reports do not drift:
    // with --interval 0.5 they fall near 0.5, 1.0, 1.5 s.
    next_report += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(interval));
    // With --seconds set, the wait never runs past the end; with --seconds 0 it lasts until the
    // next report.
    const auto wake = seconds > 0 ? std::min(next_report, end) : next_report;
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now);
    timespec timeout{static_cast<std::time_t>(wait.count() / 1'000'000'000),
                     static_cast<long>(wait.count() % 1'000'000'000)};
    // Tracks whether this pass reported; with --seconds 1 --interval 0.5 the pass ending at 1.0 s
    // reports, so no final report follows, while with --interval 0.3 the last pass wakes at the
    // end, short of 1.2 s, and the final report is written at about 1.0 s.
    reported_now = false;
    // A late wake (a wait of zero or less) skips sigtimedwait; a positive return means SIGINT or
    // SIGTERM arrived, which ends the loop, and the final report follows.
    if (wait.count() > 0 && ::sigtimedwait(&stop_signals, nullptr, &timeout) > 0) break;
    if (std::chrono::steady_clock::now() >= next_report) {
      report(streams, next_report - begin);
      reported_now = true;
    }
  }
  if (!reported_now) report(streams, std::chrono::steady_clock::now() - begin);
  return 0;
}
