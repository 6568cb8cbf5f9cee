#pragma once
// The camera package: BaseCamera, CameraConfig, PublishMode, StreamType, StreamConfig, and the
// camera drivers with their configurations.

#include "korvane/sensors/cameras/base.hpp"
#include "korvane/sensors/cameras/camera_config.hpp"
#include "korvane/sensors/cameras/rgb.hpp"
#include "korvane/sensors/cameras/usb_discovery.hpp"
