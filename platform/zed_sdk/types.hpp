#pragma once
// The stereo camera SDK's enumerations, error codes and small value types, as the stereo camera
// driver uses them. Every enumeration has a text form (its member name) through to_string.

#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace sl {

// A failure the SDK raises rather than reports as an ERROR_CODE: no back-end, a fact that cannot
// be read, a setting the camera throws on.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Result of the calls that report a status. Only SUCCESS is success.
enum class ERROR_CODE {
  SUCCESS,
  FAILURE,
  CAMERA_NOT_DETECTED,
  CAMERA_NOT_INITIALIZED,
  INVALID_FUNCTION_PARAMETERS,
  SENSORS_NOT_AVAILABLE,
};

enum class RESOLUTION { SVGA, HD720, HD1080, HD1200, HD2K };

// NEURAL, NEURAL_LIGHT and NEURAL_PLUS exist only in some SDKs: ask offers() before using them.
enum class DEPTH_MODE { NONE, PERFORMANCE, QUALITY, ULTRA, NEURAL, NEURAL_LIGHT, NEURAL_PLUS };

enum class UNIT { METER, MILLIMETER, CENTIMETER, INCH, FOOT };

enum class COORDINATE_SYSTEM {
  IMAGE,
  LEFT_HANDED_Y_UP,
  LEFT_HANDED_Z_UP,
  RIGHT_HANDED_Y_UP,
  RIGHT_HANDED_Z_UP,
  RIGHT_HANDED_Z_UP_X_FWD,
};

// Which moment a sensors reading belongs to: the newest grabbed image, or now.
enum class TIME_REFERENCE { IMAGE, CURRENT };

// EXPOSURE_TIME, ANALOG_GAIN, DIGITAL_GAIN, EXPOSURE_COMPENSATION and DENOISING exist only in
// some SDKs, all or none: ask offers(VIDEO_SETTINGS::EXPOSURE_TIME) before using them.
enum class VIDEO_SETTINGS {
  BRIGHTNESS,
  CONTRAST,
  HUE,
  SATURATION,
  SHARPNESS,
  GAMMA,
  WHITEBALANCE_TEMPERATURE,
  LED_STATUS,
  EXPOSURE_TIME,
  ANALOG_GAIN,
  DIGITAL_GAIN,
  EXPOSURE_COMPENSATION,
  DENOISING,
  WHITEBALANCE_AUTO,
  AEC_AGC,
};

enum class VIEW { LEFT, RIGHT };

enum class MEASURE { DEPTH };

enum class MODEL { SIMULATED };

std::string_view to_string(ERROR_CODE value);
std::string_view to_string(RESOLUTION value);
std::string_view to_string(DEPTH_MODE value);
std::string_view to_string(UNIT value);
std::string_view to_string(COORDINATE_SYSTEM value);
std::string_view to_string(TIME_REFERENCE value);
std::string_view to_string(VIDEO_SETTINGS value);
std::string_view to_string(VIEW value);
std::string_view to_string(MEASURE value);
std::string_view to_string(MODEL value);

// A capture time: nanoseconds since the Unix epoch, never decreasing for one camera.
class Timestamp {
 public:
  constexpr Timestamp() = default;
  constexpr explicit Timestamp(std::int64_t nanoseconds) : _nanoseconds(nanoseconds) {}
  constexpr std::int64_t get_nanoseconds() const { return _nanoseconds; }
  constexpr bool operator==(const Timestamp&) const = default;

 private:
  std::int64_t _nanoseconds = 0;
};

struct Resolution {
  int width = 0;
  int height = 0;
  bool operator==(const Resolution&) const = default;
};

}  // namespace sl
