#pragma once
// The names the picker shows beside a screen or window: a monitor's EDID
// product name and the desktop entry's Name of a window's program.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs.h"

namespace tessaron::capture {

// The product name (descriptor 0xFC) of an EDID base block, without its
// line feed and padding; nothing when the block has none or isn't EDID.
std::optional<std::string> edid_product_name(std::span<const std::uint8_t> edid);

// The folders searched for desktop entries: $XDG_DATA_HOME (default
// ~/.local/share) then $XDG_DATA_DIRS (default /usr/local/share:/usr/share),
// each with "applications" appended; relative entries are skipped.
std::vector<fs::path> desktop_entry_dirs();

// The Name of the desktop entry of a window whose WM_CLASS is (`instance`,
// `window_class`): an entry named after the class or the instance (also in
// lower case), else one whose StartupWMClass equals either. Hidden entries
// don't count. Nothing when none matches. Reads files; may block briefly.
std::optional<std::string> desktop_entry_name(const std::vector<fs::path>& dirs, std::string_view instance,
                                              std::string_view window_class);

// The text of a window property of type COMPOUND_TEXT as UTF-8: ASCII and
// Latin-1 at the start, the ISO 8859 sets, the Chinese, Japanese and Korean
// double-byte sets and JIS katakana that escape sequences switch to, and
// UTF-8 segments (ESC % G ... ESC % @). What can't be read becomes U+FFFD;
// controls other than tab and line feed are dropped.
std::string compound_text_to_utf8(std::string_view text);

// The file name of a process's executable (/proc/<pid>/exe), or nothing.
std::optional<std::string> process_exe_name(std::uint32_t pid);

}  // namespace tessaron::capture
