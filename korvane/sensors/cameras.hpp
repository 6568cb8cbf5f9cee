#pragma once
// The camera package: BaseCamera, CameraConfig, PublishMode, StreamType, StreamConfig, and the
// camera drivers with their configurations: RGBCamera with RGBCameraConfig (and the USB camera
// discovery), ZEDCamera with ZEDCameraConfig.

#include "korvane/sensors/cameras/base.hpp"
#include "korvane/sensors/cameras/camera_config.hpp"
#include "korvane/sensors/cameras/rgb.hpp"
#include "korvane/sensors/cameras/usb_discovery.hpp"
#include "korvane/sensors/cameras/zed.hpp"
