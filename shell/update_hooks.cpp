#include "shell/update_hooks.h"

namespace tessaron {

std::vector<std::string_view> unset_update_hooks(const UpdateHooks& hooks) {
  // Every member is a std::function: a member added without a line below
  // changes the size and stops the build here.
  static_assert(sizeof(UpdateHooks) == 5 * sizeof(std::function<void()>), "check the new member below");
  std::vector<std::string_view> unset;
  const auto check = [&unset](const auto& member, std::string_view name) {
    if (!member) unset.push_back(name);
  };
  check(hooks.install_kind, "install_kind");
  check(hooks.install, "install");
  check(hooks.start_program, "start_program");
  check(hooks.spawn_manual_check, "spawn_manual_check");
  check(hooks.open_updater_window, "open_updater_window");
  return unset;
}

}  // namespace tessaron
