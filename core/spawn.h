#pragma once
// Starting other programs. Every program the client starts gets descriptors
// 0-2 only (standard input from /dev/null, output and errors shared with us),
// the default signal dispositions and an empty signal mask, so nothing of the
// engine, the profile or our sockets leaks into it and outlives us.
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace tessaron {

struct SpawnOptions {
  // Look argv[0] up in PATH (posix_spawnp) instead of taking it as a path.
  bool search_path = false;
  // The child's whole environment; our own when absent.
  std::optional<std::vector<std::string>> environment;
};

// Starts `argv` (argv[0] is the program) without a shell and returns its pid;
// the caller reaps it. Fails with the system's reason when the program can't
// be started. Never blocks on the child.
[[nodiscard]] Result<int> spawn_program(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Our environment with `name` set to `value` (any earlier entry of it removed).
std::vector<std::string> environment_with(const std::string& name, const std::string& value);

}  // namespace tessaron
