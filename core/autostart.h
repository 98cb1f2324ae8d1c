#pragma once
// Start at login: an XDG autostart entry that starts the program hidden in
// the tray. The entry file is the only truth; nothing is kept in the
// settings. Called on the UI thread; each call reads or writes one small
// file and returns.
#include <string>
#include <string_view>

#include "core/fs.h"
#include "core/result.h"

namespace tessaron {

// True when the entry file exists and is not switched off (Hidden=true or
// X-GNOME-Autostart-enabled=false, as desktop settings write them).
bool autostart_enabled();

// Writes the entry (through a temporary file and a rename) or removes it.
// Removing an entry that is not there succeeds. Errors: "couldn't find the
// program", "couldn't write the startup entry ({})", "couldn't remove the
// startup entry ({})", or a sentence saying the program path can't be
// written into an entry.
Status set_autostart(bool on);

// $XDG_CONFIG_HOME/autostart/tessaron-native.desktop (XDG_CONFIG_HOME only
// when absolute, else home_dir()/.config).
fs::path autostart_entry_path();

// The entry's text for `program`, whose path is quoted by the Desktop Entry
// rules (started through env when it holds "%"). Fails on control
// characters and invalid UTF-8, which an entry can't carry, and on a path
// holding both "%" and "=", which no entry could start.
Result<std::string> autostart_entry_text(std::string_view program);

}  // namespace tessaron
