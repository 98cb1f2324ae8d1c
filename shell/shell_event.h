#pragma once
// ShellEvent: everything that other threads and callbacks hand to the UI
// thread's event handler, one small struct per kind, in a std::variant.
// The payload types of the services (games, rich presence, updates) are
// plain records, here or in the service's own header (RunningGame,
// RpcActivityUpdate), so that a service can build them without the shell.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/games/running_game.h"
#include "core/json.h"
#include "core/rpc/activity_update.h"
#include "core/update/update_state.h"

namespace tessaron {

// The tray's menu and icon clicks; the values are the wire byte.
enum class TrayAction : std::uint8_t { Open = 0, Autostart = 1, KeepInTray = 2, Update = 3, Quit = 4 };

// The three windows the handler tells apart by window id.
enum class WindowKind : std::uint8_t { Main, Picker, Updater };

// The channels of native-to-page messages of the main page.
enum class PageChannel : std::uint8_t { Titlebar, Capture, Activity, Notification, StreamerTools };

// "titlebar", "capture", "activity", "notification", "streamerTools".
std::string_view page_channel_name(PageChannel channel);

namespace ev {

// A message of the main web view's page, with the sender document's origin
// (none when it could not be taken).
struct PageMessage {
  std::optional<std::string> origin;
  std::string body;
  bool operator==(const PageMessage&) const = default;
};
struct GamesRunning {
  std::vector<RunningGame> games;
  bool operator==(const GamesRunning&) const = default;
};
struct RichPresence {
  RpcActivityUpdate update;
  bool operator==(const RichPresence&) const = default;
};
struct NotificationClicked {
  std::string id;
  bool operator==(const NotificationClicked&) const = default;
};
// A message of the picker page (no origin: the page is built in).
struct PickerMessage {
  std::string body;
  bool operator==(const PickerMessage&) const = default;
};
struct StreamingPrograms {
  std::vector<std::string> names;
  bool operator==(const StreamingPrograms&) const = default;
};
// A source list for the picker opened as `generation`.
struct CaptureSources {
  std::uint64_t generation = 0;
  std::string json;
  bool operator==(const CaptureSources&) const = default;
};
struct PageTitle {
  std::string title;
  bool operator==(const PageTitle&) const = default;
};
struct Connectivity {
  bool reachable = false;
  bool operator==(const Connectivity&) const = default;
};
// The engine failed a main-frame load of the main view and shows its own
// error page; `back_url` is the app page shown before it (empty: none).
struct LoadFailed {
  std::string back_url;
  bool operator==(const LoadFailed&) const = default;
};
struct Update {
  UpdateState state;
  bool operator==(const Update&) const = default;
};
struct UpdaterMessage {
  std::string body;
  bool operator==(const UpdaterMessage&) const = default;
};
struct Tray {
  TrayAction action = TrayAction::Open;
  bool operator==(const Tray&) const = default;
};
// Another process asked this one to come forward, maybe with a deep link.
struct Show {
  std::optional<std::string> deep_link;
  bool operator==(const Show&) const = default;
};
struct OpenExternal {
  std::string url;
  bool operator==(const OpenExternal&) const = default;
};
struct Navigate {
  std::string url;
  bool operator==(const Navigate&) const = default;
};
// What the desktop's screen-cast portal offers on a Wayland session; posted
// once, and only when it answers.
struct PortalOffer {
  bool screens = false;
  bool windows = false;
  bool cursor_embedded = false;
  std::uint32_t version = 0;
  bool operator==(const PortalOffer&) const = default;
};
// The end of the system's dialog of `request`: a registered source
// ("portal:<n>") of the given size, or none when the person cancelled
// (`error` empty) or the dialog failed or timed out (`error` says how).
struct PortalShare {
  std::uint64_t request = 0;
  std::optional<std::string> source_id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string error;
  bool operator==(const PortalShare&) const = default;
};

}  // namespace ev

using ShellEvent = std::variant<ev::PageMessage, ev::GamesRunning, ev::RichPresence, ev::NotificationClicked,
                                ev::PickerMessage, ev::StreamingPrograms, ev::CaptureSources, ev::PageTitle,
                                ev::Connectivity, ev::LoadFailed, ev::Update, ev::UpdaterMessage, ev::Tray, ev::Show,
                                ev::OpenExternal, ev::Navigate, ev::PortalOffer, ev::PortalShare>;

}  // namespace tessaron
