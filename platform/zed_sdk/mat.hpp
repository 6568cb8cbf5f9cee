#pragma once
// Mat: the container that a retrieve fills with an image or a measure, made once and refilled.

#include <opencv2/core/mat.hpp>

#include "zed_sdk/types.hpp"

namespace sl {

// Images are 8-bit with four channels (blue, green, red, alpha); the depth measure is one 32-bit
// real per pixel in the camera's coordinate unit, NaN where nothing was measured. A retrieve
// overwrites the container's own buffer in place. Not for several threads at once.
class Mat {
 public:
  // The pixels: a view of the container's buffer, which the next retrieve overwrites, or, with
  // `deep_copy`, a copy that nothing else shares.
  cv::Mat get_data(bool deep_copy) const;

  // For the SDK's back-ends: stores `pixels` in the container's buffer, reusing it when the size
  // and type are unchanged.
  void fill(const cv::Mat& pixels, Timestamp captured);

  // Capture time of the content.
  Timestamp timestamp;

 private:
  cv::Mat _buffer;
};

}  // namespace sl
