// The camera framework's cost per frame: publishing a BGR frame to the bus through a camera
// (JPEG at quality 90) beside the bare cv::imencode of the same frame, and the whole process's CPU
// while a 640x480@30 test camera publishes to an attached subscriber.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "bench_bus.hpp"
#include "cpu_meter.hpp"
#include "korvane/sensors/cameras.hpp"
#include "quilnet/subscriber.hpp"
#include "tests/support/test_camera.hpp"

namespace {

using korvane::testing::TestCamera;

korvane::bench::BenchBus& bench_bus() {
  static korvane::bench::BenchBus bus("camera-bench");
  return bus;
}

std::shared_ptr<TestCamera> make_camera(int width, int height, double fps) {
  korvane::CameraConfig config("Bench", korvane::SensorType::CAMERA_RGB);
  config.width = width;
  config.height = height;
  config.fps = fps;
  config.streams.insert_or_assign(korvane::StreamType::RGB,
                                  korvane::StreamConfig(korvane::StreamType::RGB));
  auto camera = std::make_shared<TestCamera>(korvane::make_validated(config));
  camera->initialize();
  return camera;
}

void BM_BareEncode(benchmark::State& state) {
  auto camera = make_camera(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 30);
  const cv::Mat frame = camera->draw_frame(korvane::StreamType::RGB, 1);
  std::vector<uchar> jpeg;
  for (auto _ : state) {
    cv::imencode(".jpg", frame, jpeg, {cv::IMWRITE_JPEG_QUALITY, 90});
    benchmark::DoNotOptimize(jpeg.data());
  }
  camera->shutdown();
}

void BM_PublishStream(benchmark::State& state) {
  auto& bus = bench_bus();
  auto camera = make_camera(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 30);
  std::atomic<std::uint64_t> received{0};
  quilnet::Subscriber subscriber(
      bus.ns() + "/bench/rgb", [&](const quilnet::Sample&) { ++received; }, bus.config());
  subscriber.wait_ready(std::chrono::seconds(5));
  const cv::Mat frame = camera->draw_frame(korvane::StreamType::RGB, 1);
  for (auto _ : state) camera->publish(korvane::StreamType::RGB, frame);
  state.counters["received"] = static_cast<double>(received.load());
  camera->shutdown();
}

BENCHMARK(BM_BareEncode)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PublishStream)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMillisecond);

// One window of a running camera; the figure is the process's CPU per wall second, in percent of
// one core (the synthetic source's drawing included).
void BM_TestCameraProcessCpu(benchmark::State& state) {
  auto& bus = bench_bus();
  auto camera = make_camera(640, 480, 30);
  std::atomic<std::uint64_t> received{0};
  quilnet::Subscriber subscriber(
      bus.ns() + "/bench/rgb", [&](const quilnet::Sample&) { ++received; }, bus.config());
  subscriber.wait_ready(std::chrono::seconds(5));
  camera->start();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // settle
  for (auto _ : state) {
    const korvane::bench::CpuMeter meter;
    const auto received_start = received.load();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const auto use = meter.elapsed();
    state.counters["cpu_percent"] = use.percent_of_one_core();
    state.counters["received_fps"] =
        static_cast<double>(received.load() - received_start) / use.wall_seconds;
  }
  camera->stop();
  camera->shutdown();
}

BENCHMARK(BM_TestCameraProcessCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
