#include "capture/source_names.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "core/env.h"
#include "core/text.h"
#include "core/utf8.h"

namespace tessaron::capture {
namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Desktop Entry escapes: \s \n \t \r \\.
std::string unescape(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    switch (v[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += v[i];
    }
  }
  return out;
}

struct DesktopEntry {
  std::optional<std::string> name;
  std::optional<std::string> startup_wm_class;
  bool hidden = false;
};

std::optional<DesktopEntry> read_entry(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  DesktopEntry entry;
  bool in_main_group = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = trim_blanks(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim_blanks(line.substr(0, eq));
    const std::string value = unescape(trim_blanks(line.substr(eq + 1)));
    if (key == "Name") entry.name = value;
    else if (key == "StartupWMClass") entry.startup_wm_class = value;
    else if (key == "Hidden") entry.hidden = value == "true";
  }
  return entry;
}

std::optional<std::string> usable_name(const std::optional<DesktopEntry>& entry) {
  if (!entry || entry->hidden || !entry->name) return std::nullopt;
  std::string name(utf8::trim_white_space(utf8::sanitize(*entry->name)));
  if (name.empty()) return std::nullopt;
  return name;
}

bool same_class(std::string_view a, std::string_view b) { return !a.empty() && ascii_lower(a) == ascii_lower(b); }

}  // namespace

std::optional<std::string> edid_product_name(std::span<const std::uint8_t> edid) {
  static constexpr std::uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  if (edid.size() < 128 || !std::equal(std::begin(kHeader), std::end(kHeader), edid.begin())) return std::nullopt;
  for (std::size_t at = 54; at + 18 <= 126; at += 18) {
    const auto d = edid.subspan(at, 18);
    if (d[0] != 0 || d[1] != 0 || d[3] != 0xFC) continue;
    std::string name;
    for (std::size_t i = 5; i < 18 && d[i] != 0x0A; ++i) name += static_cast<char>(d[i]);
    name = std::string(utf8::trim_white_space(utf8::sanitize(name)));
    if (!name.empty()) return name;
  }
  return std::nullopt;
}

std::vector<fs::path> desktop_entry_dirs() {
  std::vector<fs::path> dirs;
  auto add = [&dirs](std::string_view base) {
    if (!base.empty() && base.front() == '/') dirs.push_back(fs::path(base) / "applications");
  };
  if (const auto data_home = env_nonempty("XDG_DATA_HOME"); data_home && data_home->front() == '/') {
    add(*data_home);
  } else if (const auto home = env_nonempty("HOME")) {
    add(*home + "/.local/share");
  }
  const std::string list = env_nonempty("XDG_DATA_DIRS").value_or("/usr/local/share/:/usr/share/");
  std::string_view rest = list;
  while (true) {
    const auto colon = rest.find(':');
    add(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return dirs;
}

std::optional<std::string> desktop_entry_name(const std::vector<fs::path>& dirs, std::string_view instance,
                                              std::string_view window_class) {
  std::vector<std::string> ids;
  for (std::string_view part : {window_class, instance}) {
    if (part.empty() || part.find('/') != std::string_view::npos || part == "." || part == "..") continue;
    for (std::string id : {std::string(part), ascii_lower(part)})
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  for (const auto& id : ids)
    for (const auto& dir : dirs)
      if (auto name = usable_name(read_entry(dir / (id + ".desktop")))) return name;

  for (const auto& dir : dirs) {
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (it.depth() > 2) it.disable_recursion_pending();
      if (it->path().extension() != ".desktop" || !it->is_regular_file(ec)) continue;
      auto entry = read_entry(it->path());
      if (!entry || !entry->startup_wm_class) continue;
      if (same_class(*entry->startup_wm_class, window_class) || same_class(*entry->startup_wm_class, instance))
        if (auto name = usable_name(entry)) return name;
    }
  }
  return std::nullopt;
}

std::optional<std::string> process_exe_name(std::uint32_t pid) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
  if (ec) return std::nullopt;
  std::string name = target.filename().string();
  static constexpr std::string_view kDeleted = " (deleted)";
  if (name.size() > kDeleted.size() && name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  if (name.empty()) return std::nullopt;
  return utf8::sanitize(name);
}

}  // namespace tessaron::capture
