#include "shell/page_channel.h"

#include "core/log.h"

namespace tessaron {

std::string page_call_script(PageChannel channel, const Json& payload) {
  std::string script = "window.__tessaronDesktopReceive && window.__tessaronDesktopReceive(";
  script += json_quote(page_channel_name(channel));
  script += ", ";
  script += json_compact(payload);
  script += ")";
  return script;
}

void send_to_page(WebView& view, PageChannel channel, const Json& payload) {
  Status sent = view.run_script(page_call_script(channel, payload));
  if (!sent) LOG_WARN("tessaron_native", "couldn't reach the page: {}", sent.error());
}

}  // namespace tessaron
