/*
 * Turns the JSON text that a page posts into calls on the window, the web view and the injected
 * services. handle_page_message parses the body and picks a handler by the sender's origin: the
 * app's origin gets the full command set, the offline page a short one and only while
 * state.offline holds. Messages that fail to parse or match no origin are dropped without a reply.
 * Both handlers act on the shared ShellState, and exit goes through LoopControl.
 */
#include "shell/page_messages.h"

#include <algorithm>
#include <cmath>

#include "core/utf8.h"
#include "shell/bridge.h"
#include "shell/message_fields.h"
#include "shell/picker.h"
#include "shell/updates.h"
#include "shell/window_state.h"

namespace tessaron {
namespace {

// Strict about the type: a missing key, the number 1 and the string "true" all count as false.
bool is_true(const Json& message, const char* key) {
  const Json* value = message_field(message, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

void window_drag(ShellState& state) { state.window->start_drag(); }
void window_minimize(ShellState& state) { state.window->set_minimized(true); }
void window_maximize(ShellState& state) { state.window->set_maximized(!state.window->is_maximized()); }

void handle_configured(ShellState& state, const std::string& type, const Json& message, LoopControl& control) {
  if (type == "zoom") {
    // The result replaces the stored zoom first, so the view and the saved settings get the same
    // bounded value.
    state.settings.zoom = zoom_after(state.settings.zoom, message);
    state.webview->set_zoom(state.settings.zoom);
    state.services.save_settings(state.settings);
  } else if (type == "open") {
    (void)state.services.open_external(message_text(message, "url").value_or(""));
  } else if (type == "focus") {
    focus_main_window(*state.window);
  } else if (type == "media") {
    // Set before the memory target is updated, because the condition below reads it. A missing or
    // non-boolean "active" counts as media having stopped.
    state.media_active = is_true(message, "active");
    // Only minimising counts here: a window hidden to the tray during a call
    // keeps the normal level when the call ends.
    update_memory_target(state, state.window->is_minimized() && !state.media_active);
  } else if (type == "notify") {
    NotifyRequest n = notify_request(message);
    if (state.notifier) state.notifier->spawn_notification(n.id, n.title, n.body, state.proxy);
  } else if (type == "window:drag") {
    window_drag(state);
  } else if (type == "window:close") {
    // The loop exits only when close_main_window returns true; otherwise the application keeps
    // running.
    if (close_main_window(*state.window, state.settings, may_hide_to_tray(state), state.services.save_settings))
      control.exit(0);
  } else if (type == "window:minimize") {
    window_minimize(state);
  } else if (type == "window:maximize") {
    window_maximize(state);
  } else if (type == "window:fullscreen") {
    state.window->set_fullscreen(!state.window->is_fullscreen());
  } else if (type == "window:resize") {
    // An edge that is missing, isn't a string or has no matching name starts no drag.
    if (auto name = message_text(message, "edge"))
      if (auto edge = resize_edge_from_name(*name)) state.window->start_resize(*edge);
  } else if (type == "titlebar:ready") {
    send_to_page(*state.webview, PageChannel::Titlebar, titlebar_state(*state.window));
    // Sent once by every app document when it has loaded.
    show_pending_update_banner(state);
  } else if (type == "rpc:replay") {
    // Sends one message for each stored activity, so nothing goes out when there are none.
    for (const auto& [key, activity_message] : state.activities)
      send_to_page(*state.webview, PageChannel::Activity, activity_message);
  } else if (type == "tools:replay") {
    send_to_page(*state.webview, PageChannel::StreamerTools, streamer_tools_payload(state.streaming_programs));
  } else if (type == "capture:pick") {
    handle_capture_pick(state, message);
  } else if (type == "capture:cancel") {
    handle_capture_cancel(state);
  } else if (type == "capture:failed") {
    handle_capture_failed(state, message);
  } else if (type == "update:install") {
    on_page_update_install(state, control);
  }
  // "titlebar:style" and "noop" are accepted and ignored. Every other type
  // is dropped.
}

void handle_offline(ShellState& state, const std::string& type, LoopControl& control) {
  if (type == "retry") {
    state.services.spawn_connectivity_check(state.origin, state.proxy);
  } else if (type == "window:drag") {
    window_drag(state);
  } else if (type == "window:minimize") {
    window_minimize(state);
  } else if (type == "window:maximize") {
    window_maximize(state);
  } else if (type == "window:close") {
    // At once: nothing is saved and the tray never keeps the window.
    control.exit(0);
  }
}

}  // namespace

// The names "a" and "b" give {"count": 2, "names": ["a", "b"]}.
Json streamer_tools_payload(const std::vector<std::string>& names) {
  return Json{{"count", names.size()}, {"names", names}};
}

// A reset wins over any step in the same message. A missing or non-numeric "by" counts as 0, which
// still bounds and rounds the current zoom. From 1.0, a step of 5 stops at 3.0.
double zoom_after(double current, const Json& message) {
  if (is_true(message, "reset")) return 1.0;
  double by = 0;
  if (const Json* value = message_field(message, "by"); value != nullptr && value->is_number())
    by = value->get<double>();
  double zoom = std::clamp(current + by, 0.5, 3.0);
  // NaN compares false with both bounds, so clamp hands it back unchanged.
  if (std::isnan(zoom)) zoom = 1.0;
  // Keeps whole hundredths, so repeated steps don't pile up floating-point error: 1.1 + 0.1 gives
  // 1.2000000000000002 and is stored as 1.2.
  return std::round(zoom * 100.0) / 100.0;
}

NotifyRequest notify_request(const Json& message) {
  NotifyRequest n;
  n.id = utf8::truncate(message_text(message, "id").value_or(""), 64);
  // The fallback covers a title that is missing or not a string; an empty string stays empty.
  n.title = utf8::truncate(message_text(message, "title").value_or("Tessaron"), 200);
  n.body = utf8::truncate(message_text(message, "body").value_or(""), 1000);
  return n;
}

void handle_page_message(ShellState& state, const ev::PageMessage& message, LoopControl& control) {
  std::optional<Json> body = json_parse(message.body);
  if (!body) return;
  // Valid JSON that isn't an object gets an empty type, which matches no command.
  std::string type = message_text(*body, "type").value_or("");
  // A message without an origin fails both tests and is dropped.
  if (message.origin && *message.origin == state.origin) {
    handle_configured(state, type, *body, control);
  } else if (state.offline && message.origin && *message.origin == kOfflineOrigin) {
    handle_offline(state, type, control);
  }
}

}  // namespace tessaron
