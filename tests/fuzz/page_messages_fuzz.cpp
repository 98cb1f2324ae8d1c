// Page messages from any sender: a page that isn't ours changes nothing, the
// offline page reaches only its few window actions, and what the app page
// can do keeps the zoom in range and every script sent back valid text.
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "shell/page_messages.h"
#include "tests/unit/shell/fakes.h"

namespace {

using tessaron::testing::Harness;

void require(bool condition) {
  if (!condition) abort();
}

bool is_offline_call(const std::string& call) {
  return call.starts_with("connectivity_check(") || call == "main.start_drag()" || call == "main.set_minimized(true)" ||
         call.starts_with("main.set_maximized(");
}

}  // namespace

// The first byte picks the sender and the state; the rest is the message text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  Harness h;
  h.state.offline = (mode & 4) != 0;
  h.window->maximized = (mode & 8) != 0;
  h.window->minimized = (mode & 16) != 0;
  h.state.settings.zoom = 0.5 + data[1] % 251 / 100.0;
  const tessaron::Settings before = h.state.settings;

  tessaron::ev::PageMessage message;
  message.body = std::string(body);
  enum Sender { App, OfflinePage, Foreign, Unknown };
  const auto sender = static_cast<Sender>(mode & 3);
  if (sender == App) message.origin = h.state.origin;
  if (sender == OfflinePage) message.origin = std::string(tessaron::kOfflineOrigin);
  if (sender == Foreign) message.origin = h.state.origin + ".evil.test";

  tessaron::handle_page_message(h.state, message, h.loop);
  const auto calls = h.take();

  if (sender == Foreign || sender == Unknown || (sender == OfflinePage && !h.state.offline)) {
    require(calls.empty() && !h.loop.exit_code && h.saved.empty() && h.state.settings == before);
    return 0;
  }
  if (sender == OfflinePage) {
    for (const auto& call : calls) require(is_offline_call(call));
    require(h.saved.empty() && h.state.settings == before);
    require(!h.loop.exit_code || *h.loop.exit_code == 0);
    return 0;
  }

  const double zoom = h.state.settings.zoom;
  require(zoom >= 0.5 && zoom <= 3.0 && std::fabs(zoom * 100 - std::round(zoom * 100)) < 1e-6);
  for (const auto& call : calls) require(tessaron::utf8::is_valid(call));
  if (const auto json = tessaron::json_parse(body)) {
    const auto n = tessaron::notify_request(*json);
    require(tessaron::utf8::is_valid(n.id) && tessaron::utf8::length(n.id) <= 64);
    require(tessaron::utf8::is_valid(n.title) && tessaron::utf8::length(n.title) <= 200);
    require(tessaron::utf8::is_valid(n.body) && tessaron::utf8::length(n.body) <= 1000);
  }
  return 0;
}
