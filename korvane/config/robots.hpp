#pragma once
// The robot presets: the complete sensor configuration of each supported robot model, built in
// code. A preset leaves every sensor disabled. Building one searches free ports for the WebRTC
// signalling servers of its cameras, so two presets built one after the other may hold different
// ports. Stateless; any thread.

#include "korvane/config/base.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// A preset factory: a new configuration on every call.
using RobotConfigFactory = RobotSensorsConfig (*)();

// The tovi-1 preset.
RobotSensorsConfig get_tovi_production_config();

// Model keys, compared as exact text. A model is added to both tables.
inline const std::vector<std::string> SUPPORTED_ROBOTS = {"tovi-1"};
inline const std::map<std::string, RobotConfigFactory, std::less<>> ROBOT_CONFIGS = {
    {"tovi-1", &get_tovi_production_config},
};

bool is_supported_robot(std::string_view robot_model);

// A new preset of `robot_model`; ValueError "Unsupported robot model: <model>. Supported models:
// <models joined by ', '>" for a model without one.
RobotSensorsConfig get_robot_config(std::string_view robot_model);

}  // namespace korvane
