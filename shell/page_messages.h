#pragma once
// The main web view's page messages: the sender gate, the catalogue of
// message types and the offline page's subset. UI thread only.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "shell/interfaces.h"
#include "shell/shell_event.h"
#include "shell/shell_state.h"

namespace tessaron {

// The origin the built-in offline page posts with (it is loaded under
// "app://offline/"). Only this sender may use the offline subset.
inline constexpr std::string_view kOfflineOrigin = "app://offline";

// The payload of channel "streamerTools": "count" and "names".
Json streamer_tools_payload(const std::vector<std::string>& names);

// The zoom after a "zoom" message at `current`: 1.0 for "reset": true,
// else current + "by" clamped to 0.5 ... 3.0 and kept to two decimals.
double zoom_after(double current, const Json& message);

// The native notification that a "notify" message asks for, cut by
// Unicode scalar values (id 64, title 200, body 1000).
struct NotifyRequest {
  std::string id;
  std::string title;
  std::string body;
  bool operator==(const NotifyRequest&) const = default;
};
NotifyRequest notify_request(const Json& message);

// Dispatches one page message: drops what isn't a JSON object with a text
// "type" or comes from a sender that isn't accepted; acts on the rest.
void handle_page_message(ShellState& state, const ev::PageMessage& message, LoopControl& control);

}  // namespace tessaron
