#pragma once
// CameraInfoMixin: the camera info query service, which describes a camera to whoever queries its
// sensor topic followed by "/info" (the driver's own data, name, status, publish mode, where each
// stream's WebRTC viewer connects, publishing statistics). Every camera driver derives from it;
// it sits between BaseCamera and the driver.
//
// The driver registers the service at the end of a successful initialize and removes it in its
// stop before BaseCamera's stop. The handler runs on the bus's thread; it holds the camera only
// for the duration of a query (a camera no longer owned answers with an error reply).

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "korvane/sensors/cameras/base.hpp"

namespace korvane {

class CameraInfoMixin : public BaseCamera {
 public:
  using BaseCamera::BaseCamera;
  ~CameraInfoMixin() override;

  // Registers the service; nothing without a node. A failure is logged, never raised.
  void setup_camera_info_service();
  // Shuts the service down and forgets it (a failure is logged); nothing when there is none.
  void shutdown_camera_info_service();
  // The camera info reply: the driver's data, then "name", "status", "publish_mode", "rtc" (RTC
  // and BOTH, when a stream's WebRTC publisher is up) and "statistics". Errors of the driver's
  // data pass.
  nlohmann::ordered_json get_camera_info();

 protected:
  // {"streams": {...}, "ice_servers": []} for the streams whose WebRTC publisher came up, or
  // nothing when there is none.
  std::optional<nlohmann::ordered_json> _get_rtc_info() const;
  // The stream that best represents the camera: by default the first enabled one.
  virtual std::optional<StreamType> _get_main_stream() const;
  // The driver's own entries, first in the reply; a new map on every call.
  virtual nlohmann::ordered_json _get_camera_info_data();

  std::shared_ptr<quilnet::Service> _camera_info_service;
};

}  // namespace korvane
