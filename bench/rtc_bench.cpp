// WebRTC streaming figures at 640x480@30 with headless Chromium viewers on loopback: time from a
// viewer's offer to its first decoded frame, and whole-process CPU (this process: camera feed,
// colour conversion, encoders, WebRTC) with 0, 1, 2 and 4 viewers.
//
// Runs as root: it moves itself into a private loopback-only network namespace first. Needs node
// and tests/tools/node_modules (scripts/setup installs them).
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "cpu_meter.hpp"
#include "korvane/sensors/cameras/rtc_publisher.hpp"
#include "korvane/utils/log.hpp"
#include "tests/tools/viewer/loopback_netns.hpp"
#include "tests/tools/viewer/pattern_feeder.hpp"
#include "tests/tools/viewer/viewer_driver.hpp"

namespace {

constexpr int PORT = 8765;
constexpr auto WINDOW = std::chrono::seconds(5);
constexpr auto EVENT_TIMEOUT = std::chrono::seconds(60);

// Share of one core that this process used over `WINDOW`.
double measure_cores() {
  const korvane::bench::CpuMeter meter;
  std::this_thread::sleep_for(WINDOW);
  return meter.elapsed().cores();
}

// "[262, 285]" from a list of numbers.
std::string rounded(const nlohmann::json& numbers) {
  std::string text = "[";
  for (const auto& number : numbers) {
    text += (text.size() > 1 ? ", " : "") +
            std::to_string(static_cast<long>(number.get<double>() + 0.5));
  }
  return text + "]";
}

nlohmann::json expect_event(korvane::testing::ViewerDriver& driver, const char* name) {
  auto event = driver.next_event(EVENT_TIMEOUT);
  if (!event || (*event)["event"] != name) {
    throw std::runtime_error(std::string("expected '") + name + "' from the viewer driver, got " +
                             (event ? event->dump() : std::string("nothing")));
  }
  return *event;
}

}  // namespace

int main() {
  const std::string failure = korvane::testing::enter_loopback_namespace();
  if (!failure.empty()) {
    std::fprintf(stderr, "rtc_bench: %s\n", failure.c_str());
    return 1;
  }
  korvane::log::logger().set_level(spdlog::level::warn);
  korvane::RTCConfig config;
  config.signaling_host = "127.0.0.1";
  config.signaling_port = PORT;
  config.ice_servers = nlohmann::ordered_json::array();
  korvane::RTCPublisher publisher(config);
  publisher.start();
  if (!publisher.is_running()) return 1;
  korvane::testing::PatternFeeder feeder(publisher, 640, 480, 30);

  try {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("640x480@30, VP8, loopback\n");
    std::printf("viewers  cpu(cores)  cpu/viewer  offer->first frame (ms)  decoded fps\n");
    std::printf("%7d  %10.3f\n", 0, measure_cores());
    korvane::testing::ViewerDriver driver(
        KORVANE_VIEWER_DIR "/drive_viewers.mjs",
        {"--port", std::to_string(PORT), "--mode", "bench", "--viewers", "1,2,4"});
    for (int viewers : {1, 2, 4}) {
      const auto first = expect_event(driver, "first-frame");
      expect_event(driver, "ready");
      const double cores = measure_cores();
      driver.go_on();
      const auto rates = expect_event(driver, "rates");
      std::printf("%7d  %10.3f  %10.3f  %-23s  %s\n", viewers, cores, cores / viewers,
                  rounded(first["offer_to_first_frame_ms"]).c_str(), rounded(rates["fps"]).c_str());
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "rtc_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
