#pragma once
// The bridge script injected into the main web view, and the text of the
// one call by which the native side talks to the main page.
#include <string>
#include <string_view>

#include "core/json.h"
#include "shell/shell_event.h"

namespace tessaron {

// The configuration object written into the bridge: capture, noise, origin,
// platform, titlebar, version (keys in byte order). Reads
// TESSARON_SYSTEM_PICKER.
Json bridge_config(std::string_view origin, bool native_title_bar, bool noise_suppression);

// The finished bridge text: the embedded template with the media script
// and the compact configuration spliced in. Never fails.
std::string bridge_script(std::string_view origin, bool native_title_bar, bool noise_suppression);

// The script that hands `payload` to the page's listeners of `channel`; a
// document without the bridge ignores it.
std::string page_call_script(std::string_view channel, const Json& payload);

class WebView;

// Hands `payload` to the main page's listeners of `channel`: one evaluation,
// not waited for. A page that can't be reached is logged and forgotten.
// UI thread only.
void send_to_page(WebView& view, PageChannel channel, const Json& payload);

}  // namespace tessaron
