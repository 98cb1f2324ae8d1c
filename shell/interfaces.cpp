#include "shell/interfaces.h"

namespace tessaron {

std::vector<std::string_view> unset_shell_services(const ShellServices& services) {
  // Every member is a std::function: a member added without a line below
  // changes the size and stops the build here.
  static_assert(sizeof(ShellServices) == 12 * sizeof(std::function<void()>), "check the new member below");
  std::vector<std::string_view> unset;
  const auto check = [&unset](const auto& member, std::string_view name) {
    if (!member) unset.push_back(name);
  };
  check(services.autostart_enabled, "autostart_enabled");
  check(services.set_autostart, "set_autostart");
  check(services.open_external, "open_external");
  check(services.deep_link_url, "deep_link_url");
  check(services.save_settings, "save_settings");
  check(services.clear_running_marker, "clear_running_marker");
  check(services.spawn_connectivity_check, "spawn_connectivity_check");
  check(services.offline_page, "offline_page");
  check(services.build_tray, "build_tray");
  check(services.start_capture_service, "start_capture_service");
  check(services.register_share, "register_share");
  check(services.spawn_source_lister, "spawn_source_lister");
  return unset;
}

}  // namespace tessaron
