/*
 * Carries update states from the checking threads to what the user sees: the tray item, the
 * updater window and a banner in the app page. A thread posts ev::Update through the proxy, and
 * handle_update_event stores the state in ShellState and then refreshes each of these. The tray,
 * the updater page and the app page can all lead to install_and_restart, which records the program
 * to start; the caller then ends the loop, and start_installed_update launches that program.
 */
#include "shell/updates.h"

#include <vector>

#include "assets/assets.h"
#include "core/log.h"
#include "core/update/checks.h"
#include "core/version.h"
#include "shell/window_state.h"

namespace tessaron {
namespace {

constexpr const char* kTarget = "tessaron_native";

// One placeholder of a template and the text put in its place. The name is only a view, so its
// characters must outlive the call.
struct Hole {
  std::string_view name;
  std::string value;
};

// Fills every hole in one pass over the template, so a value that holds a
// hole's name stays as it is.
std::string fill_holes(std::string_view text, const std::vector<Hole>& holes) {
  // Each round copies the text up to the leftmost hole, then the value, and goes on after the
  // hole. With a hole A of value 10, "x=A;" finds A at 2, appends "x=" and "10", moves to 3 and
  // leaves ";" for the tail. A hole's name must not be empty, or the position would never advance.
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const Hole* first = nullptr;
    std::size_t first_at = std::string_view::npos;
    for (const Hole& hole : holes) {
      const std::size_t found = text.find(hole.name, at);
      // A name that isn't found gives npos, which is never below first_at, so first stays null
      // once no hole is left.
      if (found < first_at) {
        first_at = found;
        first = &hole;
      }
    }
    if (first == nullptr) break;
    out.append(text.substr(at, first_at - at));
    out.append(first->value);
    at = first_at + first->name.size();
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

// The poster runs on the checking thread and touches no shell state; a post that fails is ignored.
UpdatePoster poster_for(EventProxy proxy) {
  return [proxy = std::move(proxy)](UpdateState update) { (void)proxy.post(ev::Update{std::move(update)}); };
}

void set_tray_item(ShellState& state, const std::string& text, bool enabled) {
  if (state.tray) state.tray->menu_item_set_text_enabled(text, enabled);
}

void open_updater(ShellState& state) {
  if (state.update_hooks.open_updater_window) state.update_hooks.open_updater_window(state);
}

template <class S>
bool shows(const UpdatePageState& page) {
  return page.update && std::holds_alternative<S>(*page.update);
}

}  // namespace

void spawn_manual_update_check(const std::string& origin, EventProxy proxy, std::shared_ptr<UpdateBusyFlag> busy) {
  spawn_manual_update_thread(origin, poster_for(std::move(proxy)), std::move(busy));
}

void spawn_update_thread(std::string origin, EventProxy proxy, std::shared_ptr<UpdateBusyFlag> busy, bool show_window) {
  // The second argument is an UpdatePoster here, not an EventProxy, so this picks the other
  // overload and doesn't call itself.
  spawn_update_thread(std::move(origin), poster_for(std::move(proxy)), std::move(busy), show_window);
}

// A countdown needs all three: the caller's permission, a Ready state, and that state's own
// show_window. For any other state the pointer is null and the countdown is false.
UpdatePageState update_page_state(const UpdateState& update, bool countdown_allowed) {
  const auto* ready = std::get_if<update_state::Ready>(&update);
  return UpdatePageState{update, countdown_allowed && ready && ready->show_window};
}

// The state names are the contract with the updater page, and Available goes out as "notify". The
// last branch asserts Failed, so a new kind of state stops the build until it is given its own
// JSON.
Json update_page_json(const UpdatePageState& page) {
  if (!page.update) return Json::object();
  const std::string current(kProductVersion);
  return std::visit(
      [&](const auto& s) -> Json {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, update_state::Checking>) {
          return Json{{"state", "checking"}, {"current", current}};
        } else if constexpr (std::is_same_v<S, update_state::UpToDate>) {
          return Json{{"state", "uptodate"}, {"current", current}};
        } else if constexpr (std::is_same_v<S, update_state::Downloading>) {
          return Json{{"state", "downloading"},
                      {"version", s.version},
                      {"done", s.done},
                      {"total", s.total},
                      {"notes", s.notes}};
        } else if constexpr (std::is_same_v<S, update_state::Ready>) {
          return Json{{"state", "ready"}, {"version", s.version}, {"notes", s.notes}, {"countdown", page.countdown}};
        } else if constexpr (std::is_same_v<S, update_state::Available>) {
          return Json{{"state", "notify"}, {"version", s.version}, {"notes", s.notes}};
        } else {
          static_assert(std::is_same_v<S, update_state::Failed>);
          return Json{{"state", "failed"}, {"error", s.error}};
        }
      },
      *page.update);
}

std::string update_banner_script(std::string_view label, std::string_view button, const Json& message) {
  // The values go in as quoted literals, so the template must not put quotes around its holes. The
  // message is quoted twice over: the object {"type":"noop"} becomes compact JSON text, then a
  // string literal holding that text.
  return fill_holes(required_asset("update-banner.js"), {{"__TESSARON_LABEL__", json_quote(label)},
                                                         {"__TESSARON_BUTTON__", json_quote(button)},
                                                         {"__TESSARON_MESSAGE__", json_quote(json_compact(message))}});
}

void show_update_banner(WebView& view, std::string_view label, std::string_view button, const Json& message) {
  (void)view.run_script(update_banner_script(label, button, message));
}

// Does nothing without a window. The script tests window.__updater first, because the page may not
// have defined it yet; the page's "ready" message then brings the state.
void push_updater_state(ShellState& state) {
  if (!state.updater) return;
  (void)state.updater->web_view().run_script("window.__updater && window.__updater(" +
                                             json_compact(update_page_json(state.update_state)) + ")");
}

// Replaces the shown state only: a staged update stays staged, so the install can be tried again.
void show_update_failure(ShellState& state, std::string error) {
  state.update_state = UpdatePageState{update_state::Failed{std::move(error)}};
  push_updater_state(state);
}

// While offline the script isn't run, but it is kept for the next app page.
void show_pending_update_banner(ShellState& state) {
  if (state.update_banner && !state.offline) (void)state.webview->run_script(*state.update_banner);
}

void handle_update_event(ShellState& state, const UpdateState& update) {
  // Read before the visit, which may open the window itself: the countdown and the banners depend
  // on whether it was open when the state arrived.
  const bool updater_open = state.updater != nullptr;
  // Kept for the pages that load later: the script may run now in a
  // document that is not the app page yet.
  const auto keep_banner = [&](std::string_view label, std::string_view button, const Json& message) {
    state.update_banner = update_banner_script(label, button, message);
    show_pending_update_banner(state);
  };
  // A banner belongs to one state, so the old one goes first; only Ready and Available set a new
  // one, and only when the updater window was closed.
  state.update_banner.reset();
  state.update_state = update_page_state(update, updater_open && !state.restarted);
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, update_state::Checking>) {
          set_tray_item(state, "Checking for updates\u2026", false);
        } else if constexpr (std::is_same_v<S, update_state::UpToDate> || std::is_same_v<S, update_state::Failed>) {
          set_tray_item(state, "Check for updates\u2026", true);
        } else if constexpr (std::is_same_v<S, update_state::Downloading>) {
          set_tray_item(state, "Downloading Tessaron " + s.version + "\u2026", false);
          // A download opens the window only when its check asked for one and the user hasn't put
          // the update aside.
          if (s.show_window && !state.update_dismissed) open_updater(state);
        } else if constexpr (std::is_same_v<S, update_state::Ready>) {
          // No later state clears this path here, so a failed check afterwards still leaves the
          // staged file installable.
          state.staged_update = s.path;
          set_tray_item(state, "Restart to update", true);
          if (state.tray) state.tray->set_tooltip("Tessaron: " + s.version + " is ready to install");
          if (!updater_open)
            keep_banner("Tessaron " + s.version + " is ready.", "Restart to update", Json{{"type", "update:install"}});
        } else if constexpr (std::is_same_v<S, update_state::Available>) {
          state.update_download_url = s.url;
          set_tray_item(state, "Tessaron " + s.version + " is out: download", true);
          if (!updater_open)
            keep_banner("Tessaron " + s.version + " is out.", "Download", Json{{"type", "open"}, {"url", s.url}});
        }
      },
      update);
  push_updater_state(state);
}

void start_manual_update_check(ShellState& state) {
  state.update_dismissed = false;
  open_updater(state);
  const UpdatePageState& shown = state.update_state;
  // A known result is shown again only while it can still be acted on: a download whose busy flag
  // is set, a release with its address, or a ready update with its file. After Checking, UpToDate
  // or Failed, or a download no longer running, a new check starts.
  const bool show_again = (shows<update_state::Downloading>(shown) && state.update_busy->is_set()) ||
                          (shows<update_state::Available>(shown) && state.update_download_url) ||
                          (shows<update_state::Ready>(shown) && state.staged_update);
  if (!show_again) {
    // Set at once, so that the push below shows the check without waiting for the thread's first
    // event.
    state.update_state = UpdatePageState{update_state::Checking{}};
    state.update_hooks.spawn_manual_check(state.origin, state.proxy, state.update_busy);
  }
  push_updater_state(state);
}

// Installs the staged file and prepares the restart, but leaves ending the loop to the caller. On
// failure it returns before the restart program or the settings are touched.
Status install_and_restart(ShellState& state) {
  if (!state.staged_update) return fail("No update is ready to install");
  const fs::path staged = *state.staged_update;
  const InstallKind kind = state.update_hooks.install_kind();
  Result<std::optional<fs::path>> installed = state.update_hooks.install(kind, staged);
  if (!installed) return fail(installed.error());
  // May be empty even after a successful install; start_installed_update then starts nothing.
  state.restart_program = *installed;
  // The geometry goes into the settings before they are saved, while the window still exists.
  save_window_geometry(*state.window, state.settings);
  state.services.save_settings(state.settings);
  return {};
}

void on_tray_update(ShellState& state, LoopControl& control) {
  if (!state.staged_update) {
    start_manual_update_check(state);
    return;
  }
  Status installed = install_and_restart(state);
  if (installed) {
    control.exit(0);
    return;
  }
  // The window is opened before the failure is pushed, since a push without a window is lost.
  state.update_dismissed = false;
  open_updater(state);
  show_update_failure(state, installed.error());
}

void on_page_update_install(ShellState& state, LoopControl& control) {
  if (!state.staged_update) return;
  Status installed = install_and_restart(state);
  if (installed) {
    control.exit(0);
    return;
  }
  // Shown directly and not kept in update_banner, so later pages don't repeat the error.
  show_update_banner(*state.webview, "The update didn't install: " + installed.error(), "OK", Json{{"type", "noop"}});
}

// Call it after the loop has ended. A failed start can only be logged, as no window is left to
// show it.
void start_installed_update(ShellState& state) {
  if (!state.restart_program) return;
  Status started = state.update_hooks.start_program(*state.restart_program);
  if (!started) LOG_WARN(kTarget, "the updated program didn't start: {}", started.error());
}

}  // namespace tessaron
