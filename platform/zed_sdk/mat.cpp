#include "zed_sdk/mat.hpp"

namespace sl {

cv::Mat Mat::get_data(bool deep_copy) const { return deep_copy ? buffer_.clone() : buffer_; }

void Mat::fill(const cv::Mat& pixels, Timestamp captured) {
  pixels.copyTo(buffer_);
  timestamp = captured;
}

}  // namespace sl
