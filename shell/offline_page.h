#pragma once
// The built-in page that the main web view shows while the web-app origin
// can't be reached. It retries on its own and posts its few messages
// ("retry" and the window ones) through window.ipc.
#include <string>
#include <string_view>

namespace tessaron {

// The minimize, maximize and close buttons of the page's bar, for the
// overlay title bar (the system frame has buttons of its own).
inline constexpr std::string_view kOfflineWindowButtons =
    "<button data-action=\"minimize\" aria-label=\"Minimize\">&#x2014;</button>"
    "<button data-action=\"maximize\" aria-label=\"Maximize\">&#x2610;</button>"
    "<button data-action=\"close\" aria-label=\"Close\" class=\"close\">&#x2715;</button>";

// Why the page is shown: the service doesn't answer, or it does but the
// engine failed a page of the app (its error page has no window buttons).
enum class OfflineReason { Unreachable, PageFailed };

// The page's HTML with the bar holding `window_buttons` (empty for none)
// and the texts for `reason`.
std::string offline_page(std::string_view window_buttons, OfflineReason reason = OfflineReason::Unreachable);

}  // namespace tessaron
