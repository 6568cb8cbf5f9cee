#pragma once
// A short MJPG video file that stands in for a camera: written at a path that ends like a video
// node ("<dev>/video91"), which OpenCV opens by path. Frame i is one flat colour of its own, so
// frames can be told apart after decoding.

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

namespace korvane::testing {

inline cv::Scalar frame_colour(int index) {
  return cv::Scalar((index * 40) % 256, 255 - (index * 40) % 256, 128);
}

inline void write_video(const std::filesystem::path& node, int frames, int width = 640,
                        int height = 480, double fps = 30.0) {
  // The writer picks its container from the extension, so the file gets its name afterwards.
  const auto avi = node.string() + ".avi";
  {
    cv::VideoWriter writer(avi, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps,
                           cv::Size(width, height));
    if (!writer.isOpened()) throw std::runtime_error("cannot write " + avi);
    for (int i = 0; i < frames; ++i) {
      writer.write(cv::Mat(height, width, CV_8UC3, frame_colour(i)));
    }
  }
  std::filesystem::rename(avi, node);
}

}  // namespace korvane::testing
