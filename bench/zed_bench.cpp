// The stereo camera's cost at HD720@30 on the simulated camera: the whole process's CPU while the
// camera publishes left colour, depth and IMU at 100 Hz to attached subscribers on a private bus,
// beside the bare JPEG encoding of the same frames at the stream's quality; and the depth
// message's size and encode time.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_bus.hpp"
#include "cpu_meter.hpp"
#include "korvane/sensors/cameras/zed.hpp"
#include "quilnet/serialization.hpp"
#include "quilnet/subscriber.hpp"
#include "zed_sdk/camera.hpp"

namespace {

using namespace std::chrono_literals;

constexpr double FPS = 30.0;
constexpr int IMU_RATE = 100;

// The simulated camera selected, then a private bus and robot name for the whole run.
korvane::bench::BenchBus& bench_bus() {
  [[maybe_unused]] static const bool selected = [] {
    ::setenv("KORVANE_ZED_SDK", "simulated", 1);
    return korvane::zed_available();
  }();
  static korvane::bench::BenchBus bus("zed-bench");
  return bus;
}

// What the simulated camera gives at HD720@30: a second of left views (BGR, as the driver
// publishes them) and one depth map in metres.
struct Frames {
  std::vector<cv::Mat> left;
  cv::Mat depth;
};

const Frames& hd720_frames() {
  static const Frames frames = [] {
    bench_bus();
    sl::InitParameters init;
    init.camera_resolution = sl::RESOLUTION::HD720;
    init.camera_fps = static_cast<int>(FPS);
    sl::Camera camera;
    if (camera.open(init) != sl::ERROR_CODE::SUCCESS) std::abort();
    Frames grabbed;
    sl::Mat image;
    sl::Mat depth;
    for (int i = 0; i < static_cast<int>(FPS); ++i) {
      if (camera.grab() != sl::ERROR_CODE::SUCCESS) std::abort();
      camera.retrieve_image(image, sl::VIEW::LEFT);
      cv::Mat bgr;
      cv::cvtColor(image.get_data(false), bgr, cv::COLOR_BGRA2BGR);
      grabbed.left.push_back(bgr);
    }
    camera.retrieve_measure(depth, sl::MEASURE::DEPTH);
    grabbed.depth = depth.get_data(true);
    camera.close();
    return grabbed;
  }();
  return frames;
}

std::shared_ptr<korvane::ZEDCamera> make_camera() {
  korvane::ZEDCameraConfig config("bench", korvane::SensorType::CAMERA_RGBD);
  config.resolution = "HD720";
  config.fps = FPS;
  config.imu_rate = IMU_RATE;
  config.publish_mode = korvane::PublishMode::ZENOH;
  return std::make_shared<korvane::ZEDCamera>(korvane::make_validated(std::move(config)));
}

// One window of a running camera; cpu_percent is the process's CPU per wall second in percent of
// one core: the simulated camera's drawing, the bus router and the subscribers all live here too.
void BM_ZedProcessCpu(benchmark::State& state) {
  auto& bus = bench_bus();
  std::atomic<std::uint64_t> left{0};
  std::atomic<std::uint64_t> depth{0};
  std::atomic<std::uint64_t> imu{0};
  const auto counting = [&](std::atomic<std::uint64_t>& count) {
    return [&count](const quilnet::Sample&) { ++count; };
  };
  quilnet::Subscriber left_sub(bus.ns() + "/bench/left_rgb", counting(left), bus.config());
  quilnet::Subscriber depth_sub(bus.ns() + "/bench/depth", counting(depth), bus.config());
  quilnet::Subscriber imu_sub(bus.ns() + "/imu/bench", counting(imu), bus.config());
  for (auto* subscriber : {&left_sub, &depth_sub, &imu_sub}) subscriber->wait_ready(5s);

  auto camera = make_camera();
  if (!camera->initialize()) {
    state.SkipWithError("the stereo camera did not initialize");
    return;
  }
  camera->start();
  std::this_thread::sleep_for(1s);  // settle
  for (auto _ : state) {
    const korvane::bench::CpuMeter meter;
    const auto left_start = left.load();
    const auto depth_start = depth.load();
    const auto imu_start = imu.load();
    std::this_thread::sleep_for(5s);
    const auto use = meter.elapsed();
    const double wall = use.wall_seconds;
    state.counters["cpu_percent"] = use.percent_of_one_core();
    state.counters["left_fps"] = static_cast<double>(left.load() - left_start) / wall;
    state.counters["depth_fps"] = static_cast<double>(depth.load() - depth_start) / wall;
    state.counters["imu_hz"] = static_cast<double>(imu.load() - imu_start) / wall;
  }
  camera->shutdown();
}

// The same frames, encoded and nothing else; 30 frames a second take 3000 / frames_per_cpu_second
// percent of one core.
void BM_BareJpegEncode(benchmark::State& state) {
  const auto& frames = hd720_frames().left;
  const int quality = korvane::StreamConfig(korvane::StreamType::LEFT_RGB).jpeg_quality;
  std::vector<uchar> jpeg;
  std::size_t i = 0;
  for (auto _ : state) {
    cv::imencode(".jpg", frames[i++ % frames.size()], jpeg, {cv::IMWRITE_JPEG_QUALITY, quality});
    benchmark::DoNotOptimize(jpeg.data());
  }
  state.counters["jpeg_bytes"] = static_cast<double>(jpeg.size());
  state.counters["frames_per_cpu_second"] =
      benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_DepthMessage(benchmark::State& state) {
  const quilnet::serialization::DepthPayload payload{hd720_frames().depth, 1};
  quilnet::Bytes bytes;
  for (auto _ : state) {
    bytes = quilnet::serialization::serialize_depth(payload, 1000.0);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["message_bytes"] = static_cast<double>(bytes.size());
}

BENCHMARK(BM_ZedProcessCpu)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_BareJpegEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DepthMessage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
