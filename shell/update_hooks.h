#pragma once
// What the handler's update steps call outside the shell, injected so that
// the handler can be tested alone. Nothing has a default: the program wires
// the real operations, a test its fakes, and start-up checks that every
// member is set (unset_update_hooks).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs.h"
#include "core/result.h"
#include "core/update/install.h"
#include "core/update/update_state.h"
#include "shell/event_proxy.h"

namespace tessaron {

struct ShellState;

struct UpdateHooks {
  // How this copy is installed, asked again at every install.
  std::function<InstallKind()> install_kind;
  // Installs the staged file; answers the program to start after the loop.
  std::function<Result<std::optional<fs::path>>(InstallKind kind, const fs::path& staged)> install;
  // Starts the installed program once the loop has ended.
  std::function<Status(const fs::path& program)> start_program;
  std::function<void(const std::string& origin, EventProxy proxy, std::shared_ptr<UpdateBusyFlag> busy)>
      spawn_manual_check;
  // Opens the updater window when none is open; never fails towards the
  // caller.
  std::function<void(ShellState& state)> open_updater_window;
};

// The names of the members of `hooks` that are not set; empty when all are.
std::vector<std::string_view> unset_update_hooks(const UpdateHooks& hooks);

}  // namespace tessaron
