#include "shell/bridge.h"

#include "assets/assets.h"
#include "core/env.h"
#include "core/log.h"
#include "core/text.h"
#include "core/version.h"
#include "shell/interfaces.h"

namespace tessaron {
Json bridge_config(std::string_view origin, bool native_title_bar, bool noise_suppression) {
  // Only a text equal to 1 turns capture off; unset, 0 or true all leave it on.
  const auto picker = env_text("TESSARON_SYSTEM_PICKER");
  return Json{
      {"capture", !(picker && *picker == "1")},
      {"noise", noise_suppression},
      {"origin", std::string(origin)},
      {"platform", "linux"},
      {"titlebar", native_title_bar ? "native" : "overlay"},
      {"version", std::string(kProductVersion)},
  };
}

std::string bridge_script(std::string_view origin, bool native_title_bar, bool noise_suppression) {
  std::string text(required_asset("bridge.js"));
  // Media first: the configuration text may hold anything the origin holds.
  replace_all(text, "/*__TESSARON_MEDIA__*/", required_asset("media.js"));
  replace_all(text, "__TESSARON_CONFIG__", json_compact(bridge_config(origin, native_title_bar, noise_suppression)));
  return text;
}

std::string page_call_script(std::string_view channel, const Json& payload) {
  std::string text = "window.__tessaronDesktopReceive && window.__tessaronDesktopReceive(";
  text += json_quote(channel);
  text += ", ";
  text += json_compact(payload);
  text += ")";
  return text;
}

void send_to_page(WebView& view, PageChannel channel, const Json& payload) {
  const Status status = view.run_script(page_call_script(page_channel_name(channel), payload));
  if (!status) LOG_WARN("tessaron_native", "couldn't reach the page: {}", status.error());
}

}  // namespace tessaron
