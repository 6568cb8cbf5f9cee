// The USB camera driver's cost: a 30 fps MJPEG source (a video file listed by the fake video tool)
// through the whole driver to a bus subscriber, beside a bare OpenCV decode and JPEG encode of the
// same frames at the same pace. Prints the process CPU per frame of each and their ratio.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "cpu_meter.hpp"
#include "korvane/sensors/cameras/fake_v4l2.hpp"
#include "korvane/sensors/cameras/rgb.hpp"
#include "korvane/sensors/cameras/video_file.hpp"
#include "quilnet/subscriber.hpp"
#include "quilnet/utils.hpp"
#include "support/private_bus.hpp"

namespace {

using namespace std::chrono_literals;
constexpr int FRAMES = 150;
constexpr double FPS = 30.0;

double bare_pipeline(const std::string& path) {
  cv::VideoCapture capture(path);
  quilnet::RateLimiter limiter(FPS);
  std::vector<std::uint8_t> jpeg;
  const korvane::bench::CpuMeter meter;
  for (int i = 0; i < FRAMES; ++i) {
    limiter.sleep();
    cv::Mat frame;
    if (!capture.read(frame)) break;
    cv::imencode(".jpg", frame, jpeg, {cv::IMWRITE_JPEG_QUALITY, 90});
  }
  return meter.elapsed().cpu_seconds;
}

double whole_driver(korvane::testing::FakeV4l2& tool, const korvane::testing::PrivateBus& bus,
                    const std::string& node, int width, int height) {
  tool.set_listing("USB Camera:\n\t" + node + "\n");
  auto config = std::make_shared<korvane::RGBCameraConfig>("bench_camera");
  config->width = width;
  config->height = height;
  config->fps = FPS;
  config->validate();
  auto camera = std::make_shared<korvane::RGBCamera>(config);
  camera->initialize();
  quilnet::Subscriber subscriber(std::string(std::getenv("ROBOT_NAME")) + "/bench_camera",
                                 bus.config());
  subscriber.wait_ready(5000ms);
  const korvane::bench::CpuMeter meter;
  camera->start();
  while (camera->stats().at("publish_count").get<int>() < FRAMES) std::this_thread::sleep_for(5ms);
  const double used = meter.elapsed().cpu_seconds;
  camera->stop();
  camera->shutdown();
  return used;
}

}  // namespace

int main() {
  ::setenv("SPDLOG_LEVEL", "warn", 1);
  korvane::testing::FakeV4l2 tool;
  korvane::testing::PrivateBus bus(tool.root());
  ::setenv("ROBOT_NAME", ("usb-bench-" + std::to_string(::getpid())).c_str(), 1);
  std::printf("%-10s %14s %14s %7s\n", "source", "bare ms/frame", "driver ms/frame", "ratio");
  int number = 90;
  for (const auto& [width, height] : {std::pair{640, 480}, std::pair{1280, 720}}) {
    const auto node = (tool.dev() / ("video" + std::to_string(number++))).string();
    korvane::testing::write_video(node, FRAMES + 60, width, height, FPS);
    const double bare = bare_pipeline(node);
    const double driver = whole_driver(tool, bus, node, width, height);
    std::printf("%4dx%-5d %14.2f %14.2f %7.2f\n", width, height, bare * 1000 / FRAMES,
                driver * 1000 / FRAMES, driver / bare);
  }
}
