#pragma once
// The sensor core package: BaseSensor, SensorConfig, SensorStatus, SensorType.

#include "korvane/core/base.hpp"
