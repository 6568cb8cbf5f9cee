#pragma once
// WebRTC video streaming of camera streams: settings, availability and address probe
// (rtc_config.hpp), the per-stream RTCPublisher and, in builds that stream WebRTC, the per-viewer
// VideoTrack and the signalling server RTCStreamer that the publisher runs on a loop thread of its
// own.

#include "korvane/sensors/cameras/rtc_config.hpp"
#include "korvane/sensors/cameras/rtc_publisher.hpp"

#if KORVANE_WITH_WEBRTC
#include "korvane/sensors/cameras/rtc_streamer.hpp"
#include "korvane/sensors/cameras/video_track.hpp"
#endif
