#pragma once
// Reading the environment by the system's rules. Every call reads the
// environment afresh (tests change it between calls).
#include <optional>
#include <string>

namespace tessaron {

// The raw value of `name`, or nothing when it is not set.
std::optional<std::string> env_raw(const char* name);

// The value when it is set and valid UTF-8 text; nothing otherwise.
std::optional<std::string> env_text(const char* name);

// The value when it is set and not empty (raw bytes); nothing otherwise.
std::optional<std::string> env_nonempty(const char* name);

// True only when `name` is set, is valid text and is exactly "1".
bool env_flag_is_one(const char* name);

// True when `name` is present with any value (TESSARON_RESTARTED).
bool env_present(const char* name);

}  // namespace tessaron
