/*
 * Stores pixels with copyTo into the owned buffer and hands that buffer out either shared or
 * cloned.
 */
#include "zed_sdk/mat.hpp"

namespace sl {

cv::Mat Mat::get_data(bool deep_copy) const { return deep_copy ? _buffer.clone() : _buffer; }

void Mat::fill(const cv::Mat& pixels, Timestamp captured) {
  pixels.copyTo(_buffer);
  timestamp = captured;
}

}  // namespace sl
