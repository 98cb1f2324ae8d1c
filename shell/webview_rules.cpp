#include "shell/webview_rules.h"

#include <system_error>

#include "core/env.h"
#include "core/links.h"
#include "shell/picker.h"

namespace tessaron {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool names_something(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

}  // namespace

NavigationDecision main_navigation(std::string_view url, std::string_view origin) {
  if (may_navigate_in_app(url, origin)) return {true, std::nullopt};
  if (starts_with(url, "data:") || starts_with(url, "about:")) return {true, std::nullopt};
  if (may_open_externally(url)) return {false, ShellEvent{ev::OpenExternal{std::string(url)}}};
  return {false, std::nullopt};
}

std::optional<ShellEvent> main_new_window(std::string_view url, std::string_view origin) {
  if (may_navigate_in_app(url, origin)) return ShellEvent{ev::Navigate{std::string(url)}};
  if (may_open_externally(url)) return ShellEvent{ev::OpenExternal{std::string(url)}};
  return std::nullopt;
}

bool helper_may_navigate(std::string_view url) {
  return !starts_with(url, "http:") && !starts_with(url, "https:") && !starts_with(url, "file:");
}

bool permission_allowed(PermissionKind kind, std::string_view requester, std::string_view origin) {
  switch (kind) {
    case PermissionKind::Microphone:
    case PermissionKind::Camera:
    case PermissionKind::Notifications:
      return requester == origin;
    case PermissionKind::DesktopCapture:
      // The page goes through the own picker while it is on.
      return !own_picker_enabled() && requester == origin;
    default:
      return false;
  }
}

std::optional<fs::path> download_folder() {
  if (auto dir = env_nonempty("XDG_DOWNLOAD_DIR")) return fs::path(*dir);
  if (auto home = env_nonempty("HOME")) return fs::path(*home) / "Downloads";
  if (auto profile = env_nonempty("USERPROFILE")) return fs::path(*profile) / "Downloads";
  return std::nullopt;
}

fs::path unique_download_path(const fs::path& folder, const fs::path& name) {
  fs::path candidate = folder / name;
  const std::string stem = name.stem().string();
  const std::string ext = name.extension().string();
  for (unsigned n = 1; names_something(candidate); ++n) candidate = folder / (stem + " (" + std::to_string(n) + ")" + ext);
  return candidate;
}

fs::path download_destination(const fs::path& suggested) {
  fs::path name = suggested.filename();
  if (name.empty() || name == "." || name == "..") name = "download";
  const std::optional<fs::path> folder = download_folder();
  if (!folder) return unique_download_path(suggested.parent_path(), name);
  std::error_code ec;
  fs::create_directories(*folder, ec);  // the web view reports a folder it can't write
  return unique_download_path(*folder, name);
}

}  // namespace tessaron
