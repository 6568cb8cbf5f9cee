#pragma once
// Which robot this is, from the environment: its name (ROBOT_NAME) and its model (ROBOT_MODEL,
// or derived from a name such as "rz/tq0123456789-3"). Every call reads the environment anew and
// keeps no state; nothing here raises for a missing or ill-formed value. Callable from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

inline constexpr std::string_view ROBOT_NAME_ENV_VAR = "ROBOT_NAME";
inline constexpr std::string_view ROBOT_MODEL_ENV_VAR = "ROBOT_MODEL";

// ROBOT_NAME when present (an empty value included), else "robot".
std::string get_robot_name();

// ROBOT_MODEL when set and not empty, else the model derived from ROBOT_NAME, else nullopt.
// Logs what it decides when it looks at the name.
std::optional<std::string> get_robot_model();

// get_robot_model(), or `default_model` (logged at info level) when there is none.
std::string get_robot_model_or_default(const std::string& default_model = "tovi-1");

}  // namespace korvane
