#pragma once
// What the handler's update steps call outside the shell, injected so that
// the handler can be tested alone. The defaults are the real operations.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/fs.h"
#include "core/result.h"
#include "core/update/install.h"
#include "core/update/update_state.h"
#include "shell/event_proxy.h"

namespace tessaron {

struct ShellState;

// Declared in shell/updater_window.h; named here so that the hook can
// default to it without that header.
void open_updater_window(ShellState& state);

// Starts the detached "updates-manual" thread posting through `proxy`; a
// failure to start it is ignored.
void spawn_manual_update_check(const std::string& origin, EventProxy proxy, std::shared_ptr<UpdateBusyFlag> busy);

struct UpdateHooks {
  // How this copy is installed, asked again at every install.
  std::function<InstallKind()> install_kind = detect_install_kind;
  // Installs the staged file; answers the program to start after the loop.
  std::function<Result<std::optional<fs::path>>(InstallKind kind, const fs::path& staged)> install = install_update;
  // Starts the installed program once the loop has ended.
  std::function<Status(const fs::path& program)> start_program = start_updated_program;
  std::function<void(const std::string& origin, EventProxy proxy, std::shared_ptr<UpdateBusyFlag> busy)>
      spawn_manual_check = spawn_manual_update_check;
  // Opens the updater window when none is open; never fails towards the
  // caller.
  std::function<void(ShellState& state)> open_updater_window = tessaron::open_updater_window;
};

}  // namespace tessaron
