// serialize_image against OpenCV's bare JPEG encoder on the same frame at the same
// quality: the message framing around the JPEG should cost next to nothing.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "quilnet/serialization.hpp"

namespace {

constexpr int QUALITY = 90;

// Smooth shading with sensor noise: compresses like a camera frame, unlike pure noise.
cv::Mat camera_like_frame(int cols, int rows) {
  cv::Mat frame(rows, cols, CV_8UC3);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      frame.at<cv::Vec3b>(r, c) =
          cv::Vec3b(static_cast<uchar>(255 * c / cols), static_cast<uchar>(255 * r / rows),
                    static_cast<uchar>(128 + 100 * std::sin(r * 0.03) * std::cos(c * 0.02)));
    }
  }
  cv::Mat noise(rows, cols, CV_8UC3);
  cv::RNG rng(7);
  rng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(6));
  cv::add(frame, noise, frame);
  return frame;
}

void BM_imencode(benchmark::State& state) {
  const cv::Mat frame =
      camera_like_frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::vector<std::uint8_t> jpeg;
  for (auto _ : state) {
    cv::imencode(".jpg", frame, jpeg, {cv::IMWRITE_JPEG_QUALITY, QUALITY});
    benchmark::DoNotOptimize(jpeg.data());
  }
  state.counters["bytes"] = static_cast<double>(jpeg.size());
}

void BM_serialize_image(benchmark::State& state) {
  const quilnet::serialization::ImagePayload payload{
      camera_like_frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))), 1};
  quilnet::Bytes message;
  for (auto _ : state) {
    message = quilnet::serialization::serialize_image(payload, QUALITY, "bgr");
    benchmark::DoNotOptimize(message.data());
  }
  state.counters["bytes"] = static_cast<double>(message.size());
}

}  // namespace

BENCHMARK(BM_imencode)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_serialize_image)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
