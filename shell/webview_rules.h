#pragma once
// What the web views' callbacks decide: which navigations stay, what a new
// window becomes, which permissions are granted and where downloads land.
// Pure functions (the download folder reads the environment); the Qt side
// only asks and carries out.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs.h"
#include "core/result.h"
#include "shell/shell_event.h"

namespace tessaron {

struct NavigationDecision {
  bool allow = false;
  // Posted before the navigation is refused (a link for the browser).
  std::optional<ShellEvent> post;
  bool operator==(const NavigationDecision&) const = default;
};

// Who asked for a main-frame navigation: the native side (a load or a
// built-in page it shows) or a document (a link, a script, a redirect).
enum class NavigationStart { Native, Page };

// A main-frame navigation of the main web view (subframes always pass).
// A blank, data or built-in ("app:") document replaces the web app, and
// its frameless window with it, only when the native side loads it: a page
// can't tell the engine's about:blank#blocked, a frame's
// `top.location = "about:blank"` or the app's own from one another here,
// so every document-started one is refused.
NavigationDecision main_navigation(std::string_view url, std::string_view origin,
                                   NavigationStart start = NavigationStart::Page);

// True for a page of the web app that the main view may show (about:blank
// is not one).
bool is_app_page(std::string_view url, std::string_view origin);

// The engine shows some blank documents in the main view without asking
// first; once one is there (`url`), the app comes back: Navigate to
// `last_app_url`, or to the app's first page when none was shown yet.
// Nothing for any other document.
std::optional<ShellEvent> restore_after_blank(std::string_view url, std::string_view origin,
                                              std::string_view last_app_url);

// A new window asked for by the main web view. The window itself is always
// refused; the answer is what to post instead (Navigate, OpenExternal or
// nothing). A blank window (window.open() without a URL, or one the engine
// blocked) posts nothing, and so does one that no press or key of the user
// started (`pressed` false): any frame of the app, another site's among
// them, may call window.open, and without this it would open the browser
// on its own or move the app to any of its pages.
std::optional<ShellEvent> main_new_window(std::string_view url, std::string_view origin, bool pressed);

// True when `title` is only the address that the engine reports in place
// of a blank title: `url` itself, or as shown (without "http://", user
// name and password, and a host's lone "/").
bool title_is_address(std::string_view title, std::string_view url);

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
// origin only (`requester` is the requesting frame's origin text); every
// other request is denied. Desktop capture is answer_desktop_capture's.
bool permission_allowed(PermissionKind kind, std::string_view requester, std::string_view origin);

// While our picker is on, the engine's own desktop capture is refused: the
// page shares through our picker. When its share falls back to the web
// view's picker instead (ours didn't open, the stream service didn't
// start, the page couldn't open the stream), the capture request that
// follows is let through once. The handler notes each fallback and the
// main page's permission hook asks; both hold this one object, and both
// run on the UI thread (the engine calls its hooks there). Time is passed
// in, so the rule is tested without waiting.
class CaptureFallback {
 public:
  using Clock = std::chrono::steady_clock;
  using Answer = std::function<void(bool granted)>;
  // The page asks the web view's picker right after the fallback; one that
  // no request follows soon must not leave the screen open to a later
  // capture that no share asked for.
  static constexpr std::chrono::seconds kFallbackWindow{30};
  // The page's "capture:failed" and its capture request travel separately,
  // so the request may come first: it waits this long for the notice.
  static constexpr std::chrono::seconds kEarlyRequestWait{5};

  // Notes a fallback; a request waiting for one is granted now.
  void fell_back(Clock::time_point at);
  // Grants `answer` now when a fallback of the last kFallbackWindow is
  // still unused (using it up); else holds it for a fallback to come (a
  // request held before is refused) and returns its number for give_up.
  std::optional<std::uint64_t> ask(Clock::time_point at, Answer answer);
  // Refuses the held request `number` if it still waits.
  void give_up(std::uint64_t number);

 private:
  struct Held {
    std::uint64_t number;
    Clock::time_point since;
    Answer answer;
  };
  std::optional<Held> take_held();

  std::optional<Clock::time_point> fallback_;
  std::optional<Held> held_;
  std::uint64_t asked_ = 0;
};

// A desktop capture request of the main view: `requester` is the asking
// frame's origin, `top` the origin of the view's top document. Only the
// configured origin's top document may capture (the engine names no frame,
// so a frame of another origin is told by its origin); with our picker off
// the web view's capture serves it always, with it on only after a
// fallback. Answers through `answer`, at once or (held, number returned)
// once `fallback` decides.
std::optional<std::uint64_t> answer_desktop_capture(std::string_view requester, std::string_view top,
                                                    std::string_view origin, CaptureFallback& fallback,
                                                    CaptureFallback::Clock::time_point at,
                                                    CaptureFallback::Answer answer);

// XDG_DOWNLOAD_DIR when set, else the Downloads folder of the home folder
// (HOME, then USERPROFILE); none when neither is set.
std::optional<fs::path> download_folder();

// Claims a name in `folder` by creating the file exclusively: `name`, or
// "<stem> (n)<ext>" with the smallest free n from 1, so a download never
// replaces a file and two downloads started together never share one. A
// name the file system finds too long is shortened (the extension kept, cut
// on a UTF-8 boundary). Fails with a sentence when the folder refuses the
// name (a link loop, not a folder, no access) or no free name turns up
// within a bounded number of tries. Never follows a link at the name.
Result<fs::path> reserve_download_path(const fs::path& folder, const fs::path& name);

// Where a download that the web view suggests saving at `suggested` goes:
// a name reserved in the download folder (created when missing) when there
// is one, else beside the suggestion.
Result<fs::path> download_destination(const fs::path& suggested);

// Gives a reserved name back when its download did not complete: removes
// the file only while it is still the empty regular file reserved.
void release_download_path(const fs::path& path);

// Downloads need a person: the engine tells no gesture, so every press or
// key on the main window lets one download start within `kDownloadGrace`;
// a download that no input precedes (a frame saving files on its own) is
// refused. Time is passed in, so the rule is tested without waiting.
class DownloadGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kDownloadGrace{10};

  // Inputs beyond this many, not yet used, are not kept.
  static constexpr std::size_t kKeptInputs = 8;

  void user_acted(Clock::time_point at);
  // True when an input within the grace before `at` is still unused; the
  // oldest such input is used up.
  bool may_start(Clock::time_point at);

 private:
  std::deque<Clock::time_point> inputs_;
};

}  // namespace tessaron
