#pragma once
// A detected running game, as the game scan reports it to the shell.
#include <cstdint>
#include <optional>
#include <string>

namespace tessaron {

struct RunningGame {
  std::string id;
  std::string name;
  std::optional<std::string> icon;
  std::uint64_t started_ms = 0;  // Unix time when the scan first saw it
  std::uint32_t pid = 0;         // the process it was first seen in

  bool operator==(const RunningGame&) const = default;
};

}  // namespace tessaron
