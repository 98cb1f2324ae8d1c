#pragma once
// What the web views' callbacks decide: which navigations stay, what a new
// window becomes, which permissions are granted and where downloads land.
// Pure functions (the download folder reads the environment); the Qt side
// only asks and carries out.
#include <optional>
#include <string>
#include <string_view>

#include "core/fs.h"
#include "shell/shell_event.h"

namespace tessaron {

struct NavigationDecision {
  bool allow = false;
  // Posted before the navigation is refused (a link for the browser).
  std::optional<ShellEvent> post;
  bool operator==(const NavigationDecision&) const = default;
};

// A main-frame navigation of the main web view (subframes always pass).
NavigationDecision main_navigation(std::string_view url, std::string_view origin);

// A new window asked for by the main web view. The window itself is always
// refused; the answer is what to post instead (Navigate, OpenExternal or
// nothing).
std::optional<ShellEvent> main_new_window(std::string_view url, std::string_view origin);

// A navigation of the picker or updater view: their built-in pages only.
bool helper_may_navigate(std::string_view url);

enum class PermissionKind {
  Microphone,
  Camera,
  Notifications,
  Geolocation,
  ClipboardRead,
  Sensors,
  AutomaticDownloads,
  FileReadWrite,
  Autoplay,
  LocalFonts,
  MidiSysex,
  WindowManagement,
  MouseLock,
  DesktopCapture,
  Unknown,
};

// Microphone, camera and notifications, for a frame of the configured
// origin only (`requester` is the requesting frame's origin text), and
// screen capture for it as well while the own picker is off (then the web
// view's own capture serves the page's request); every other request is
// denied.
bool permission_allowed(PermissionKind kind, std::string_view requester, std::string_view origin);

// XDG_DOWNLOAD_DIR when set, else the Downloads folder of the home folder
// (HOME, then USERPROFILE); none when neither is set.
std::optional<fs::path> download_folder();

// `folder`/`name`, or "<stem> (n)<ext>" with the smallest n from 1 that
// names nothing yet: a download never replaces a file.
fs::path unique_download_path(const fs::path& folder, const fs::path& name);

// Where a download that the web view suggests saving at `suggested` goes:
// into the download folder (created when missing) when there is one,
// else beside the suggestion; never over an existing file.
fs::path download_destination(const fs::path& suggested);

}  // namespace tessaron
