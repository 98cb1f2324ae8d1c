#include "core/autostart.h"

#include <unistd.h>

#include <cerrno>

#include "core/appimage.h"
#include "core/env.h"
#include "core/settings.h"
#include "core/utf8.h"

namespace tessaron {
namespace {

constexpr std::string_view kDeleted = " (deleted)";

// The AppImage we run from, so a login starts it and not its mounted,
// short-lived inside; else the running executable.
Result<std::string> program_path() {
  if (auto appimage = running_appimage_file()) return appimage->string();
  std::string buf(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return fail("couldn't find the program");
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // An executable replaced while it runs (an update) reads back with this
  // suffix; the new file sits at the plain path.
  if (buf.size() > kDeleted.size() && buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

// Quoting by the Exec rules: inside double quotes, '"', '`', '$' and '\'
// take a backslash; then the string-value rules double every backslash; a
// literal '%' is "%%".
std::string quote_exec_argument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out += c;
        break;
      case '\\': out += "\\\\\\\\"; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

// Only keys inside the [Desktop Entry] group count, so Hidden=true in another group or before the
// first header changes nothing. Text with neither key counts as switched on.
bool is_switched_off(std::string_view text) {
  bool in_main_group = false;
  bool hidden = false, gnome_off = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line feed runs to the end of the text; `start` then lands one past the
    // size, which ends the loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    // A repeated key: the last one counts.
    if (key == "Hidden") hidden = value == "true" || value == "1";
    if (key == "X-GNOME-Autostart-enabled") gnome_off = value == "false" || value == "0";
  }
  return hidden || gnome_off;
}

}  // namespace

fs::path autostart_entry_path() {
  fs::path base;
  if (auto v = env_nonempty("XDG_CONFIG_HOME"); v && fs::path(*v).is_absolute()) {
    base = *v;
  } else {
    base = home_dir() / ".config";
  }
  return base / "autostart" / "tessaron-native.desktop";
}

Result<std::string> autostart_entry_text(std::string_view program) {
  for (char c : program) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F)
      return fail("the program path holds a control character that a startup entry can't carry");
  }
  if (!utf8::is_valid(program)) return fail("the program path isn't valid text, which a startup entry needs");
  // GLib looks the program up before it undoes "%%", so a path holding "%"
  // is never found; as an argument of env it is undone first. env takes an
  // argument holding "=" for a variable, so a path with both can't start.
  const bool via_env = program.find('%') != std::string_view::npos;
  if (via_env && program.find('=') != std::string_view::npos)
    return fail("the program path holds both \"%\" and \"=\", which a startup entry can't start");
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tessaron\n"
         "Exec=" +
         std::string(via_env ? "env " : "") + quote_exec_argument(program) +
         " --hidden\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool autostart_enabled() {
  auto text = read_file(autostart_entry_path());
  // A file that can't be read counts as off, just like a missing one.
  return text.ok() && !is_switched_off(*text);
}

Status set_autostart(bool on) {
  const fs::path path = autostart_entry_path();
  if (!on) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fail("couldn't remove the startup entry (" + errno_text(errno) + ")");
    }
    return {};
  }
  // The path and the text are settled before anything on disk changes, so a program path that
  // can't be used leaves an existing entry as it was.
  auto program = program_path();
  if (!program) return fail(program.error());
  auto text = autostart_entry_text(*program);
  if (!text) return fail(text.error());
  if (Status dirs = create_private_dirs(path.parent_path()); !dirs) {
    return fail("couldn't write the startup entry (" + dirs.error() + ")");
  }
  fs::path tmp = path;
  tmp += ".tmp";
  if (Status written = write_file_atomic(path, tmp, *text); !written) {
    return fail("couldn't write the startup entry (" + written.error() + ")");
  }
  return {};
}

}  // namespace tessaron
