/*
 * Wraps the channel's name and the payload in a script and runs it in the view; callers get no
 * sign of a failure.
 */
#include "shell/page_channel.h"

#include "core/log.h"
#include "shell/bridge.h"

namespace tessaron {

void send_to_page(WebView& view, PageChannel channel, const Json& payload) {
  Status sent = view.run_script(page_call_script(page_channel_name(channel), payload));
  if (!sent) LOG_WARN("tessaron_native", "couldn't reach the page: {}", sent.error());
}

}  // namespace tessaron
