#pragma once
// WebRTC video streaming of camera streams: settings, availability and address probe
// (rtc_config.hpp), the per-viewer VideoTrack, the signalling server RTCStreamer and the
// per-stream RTCPublisher that runs them on a loop thread of its own.

#include "korvane/sensors/cameras/rtc_config.hpp"
#include "korvane/sensors/cameras/rtc_publisher.hpp"
#include "korvane/sensors/cameras/rtc_streamer.hpp"
#include "korvane/sensors/cameras/video_track.hpp"
