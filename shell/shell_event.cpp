/*
 * Gives each native-to-page channel its text name.
 */
#include "shell/shell_event.h"

namespace tessaron {

std::string_view page_channel_name(PageChannel channel) {
  switch (channel) {
    case PageChannel::Titlebar: return "titlebar";
    case PageChannel::Capture: return "capture";
    case PageChannel::Activity: return "activity";
    case PageChannel::Notification: return "notification";
    case PageChannel::StreamerTools: return "streamerTools";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

}  // namespace tessaron
