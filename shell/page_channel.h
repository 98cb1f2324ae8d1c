#pragma once
// Native-to-page messages: the one way to hand a channel message with its
// JSON payload to the main page's receiving function.
#include "core/json.h"
#include "shell/interfaces.h"
#include "shell/shell_event.h"

namespace tessaron {

// Evaluates the page call of `channel` with `payload` in `view` without
// waiting. When the page can't be reached, logs a warning and drops the
// message. UI thread only.
void send_to_page(WebView& view, PageChannel channel, const Json& payload);

}  // namespace tessaron
