/*
 * Draws readable names out of raw system data: EDID blocks, desktop entry files, COMPOUND_TEXT
 * properties and the /proc link of a process. The public functions keep no state between calls.
 * desktop_entry_dirs gives the folders in order of precedence, and desktop_entry_name searches
 * them, first by file name and then by walking them for a matching StartupWMClass.
 * compound_text_to_utf8 is a small state machine: escape sequences replace the character set of
 * the lower half (GL) or upper half (GR), and runs of bytes go through append_run, which uses
 * iconv where a set needs a table.
 */
#include "capture/source_names.h"

#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <system_error>

#include "core/env.h"
#include "core/text.h"
#include "core/utf8.h"

namespace tessaron::capture {
namespace {

// Returns a view into `s`, so the text behind it must outlive the result. The carriage return is
// cut at the end so that lines ending in CR LF compare like the others.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Desktop Entry escapes: \s \n \t \r \\.
std::string unescape(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A backslash that ends the value has nothing to escape and is kept.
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
      // An unknown escape keeps its backslash: "\;" stays "\;".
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

// Reads just the keys used here, from the main group. A key given twice takes its last value, and
// localised keys such as "Name[de]" don't match because the whole key is compared.
std::optional<DesktopEntry> read_entry(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  DesktopEntry entry;
  bool in_main_group = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = trim_blanks(rest.substr(0, nl));
    // The last line may lack a line feed; `rest` then becomes empty and ends the loop.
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
    // Trimmed before unescaping, so that a blank written as "\s" at either end of the value isn't
    // cut off here.
    const std::string value = unescape(trim_blanks(line.substr(eq + 1)));
    if (key == "Name") entry.name = value;
    else if (key == "StartupWMClass") entry.startup_wm_class = value;
    else if (key == "Hidden") entry.hidden = value == "true";
  }
  return entry;
}

// Having no result here for a missing, hidden, nameless or blank-named entry lets the callers
// simply go on to their next candidate.
std::optional<std::string> usable_name(const std::optional<DesktopEntry>& entry) {
  if (!entry || entry->hidden || !entry->name) return std::nullopt;
  std::string name(utf8::trim_white_space(utf8::sanitize(*entry->name)));
  if (name.empty()) return std::nullopt;
  return name;
}

// An empty `a` matches nothing; otherwise an entry with an empty StartupWMClass would match a
// window whose class or instance is empty.
bool same_class(std::string_view a, std::string_view b) { return !a.empty() && ascii_lower(a) == ascii_lower(b); }

constexpr char32_t kReplacement = 0xFFFD;

// What a half of the compound text's code table (GL or GR) holds now.
struct Charset {
  enum Kind { Ascii, Latin1, Iconv, Katakana, Unknown } kind = Ascii;
  const char* iconv_name = nullptr;  // for Iconv: an EUC or ISO 8859 name that takes GR bytes
  int width = 1;                     // bytes per character
};

// The 96-character sets of "ESC - F", by their final byte.
Charset set96(char final) {
  static constexpr std::pair<char, const char*> kSets[] = {
      {'A', "ISO-8859-1"}, {'B', "ISO-8859-2"},  {'C', "ISO-8859-3"},  {'D', "ISO-8859-4"},  {'F', "ISO-8859-7"},
      {'G', "ISO-8859-6"}, {'H', "ISO-8859-8"},  {'L', "ISO-8859-5"},  {'M', "ISO-8859-9"},  {'V', "ISO-8859-10"},
      {'T', "TIS-620"},    {'Y', "ISO-8859-13"}, {'_', "ISO-8859-14"}, {'b', "ISO-8859-15"}, {'f', "ISO-8859-16"},
  };
  if (final == 'A') return {Charset::Latin1};
  for (const auto& [f, name] : kSets)
    if (f == final) return {Charset::Iconv, name, 1};
  return {Charset::Unknown};
}

// The 94-character sets of "ESC ( F" and "ESC ) F".
Charset set94(char final) {
  if (final == 'B' || final == 'J') return {Charset::Ascii};
  if (final == 'I') return {Charset::Katakana};
  return {Charset::Unknown};
}

// The 94 x 94 sets of "ESC $ ( F" and "ESC $ ) F", read as their EUC form.
Charset set94x94(char final) {
  // EUC is the same two-byte code with both high bits set, so one converter serves GL and GR: 0x30
  // 0x21 in GL becomes 0xB0 0xA1. An unknown set keeps width 2 so that a pair of bytes gives one
  // U+FFFD, not two.
  switch (final) {
    case 'A': return {Charset::Iconv, "EUC-CN", 2};
    case 'B': return {Charset::Iconv, "EUC-JP", 2};
    case 'C': return {Charset::Iconv, "EUC-KR", 2};
    default: return {Charset::Unknown, nullptr, 2};
  }
}

struct IconvCloser {
  void operator()(iconv_t cd) const { iconv_close(cd); }
};

// Converts `bytes` (GR form) from `charset` to UTF-8 into `out`.
void append_converted(std::string& out, const char* charset, std::string_view bytes) {
  // Opened anew for each run, so no conversion state carries over from an earlier one. A charset
  // iconv doesn't know turns the whole run into a single U+FFFD.
  iconv_t cd = iconv_open("UTF-8", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    utf8::append(out, kReplacement);
    return;
  }
  std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvCloser> owner(cd);
  std::string in(bytes);
  char* src = in.data();
  std::size_t left = in.size();
  while (left > 0) {
    char buffer[256];
    char* dst = buffer;
    std::size_t room = sizeof buffer;
    const std::size_t rc = iconv(cd, &src, &left, &dst, &room);
    out.append(buffer, std::size_t(dst - buffer));
    // E2BIG just means that `buffer` is full: what was converted is already appended, and the next
    // round continues with an empty buffer. After any other error a byte must be skipped, or the
    // loop would meet the same one forever.
    if (rc == std::size_t(-1) && errno != E2BIG) {
      utf8::append(out, kReplacement);  // a character the set doesn't have: skip it
      const std::size_t skip = std::min<std::size_t>(left, 1);
      src += skip;
      left -= skip;
    }
  }
}

// Appends one run of bytes of the same half (GL or GR) as `charset` reads them.
void append_run(std::string& out, const Charset& charset, std::string_view run, bool gl) {
  switch (charset.kind) {
    case Charset::Ascii:
      // ASCII has no upper half, so its bytes in GR can't be read.
      for (unsigned char c : run) utf8::append(out, gl ? char32_t(c & 0x7F) : kReplacement);
      return;
    case Charset::Latin1:
      // Latin-1 byte values are the code points themselves: 0xE9 is U+00E9.
      for (unsigned char c : run) utf8::append(out, char32_t(c | 0x80));
      return;
    case Charset::Katakana:
      for (unsigned char c : run) {
        const unsigned v = c | 0x80u;
        // The 63 halfwidth katakana lie in the same order in Unicode: 0xB1 is 0x10 past 0xA1 and
        // gives U+FF71. A GL byte 0x31 arrives at the same character through the high bit set
        // above.
        utf8::append(out, v >= 0xA1 && v <= 0xDF ? char32_t(0xFF61 + (v - 0xA1)) : kReplacement);
      }
      return;
    case Charset::Iconv: {
      std::string high(run);
      // The converters expect the GR form, so a run from GL gets its high bits set; a GR run is
      // unchanged by this.
      for (char& c : high) c = char(static_cast<unsigned char>(c) | 0x80);
      append_converted(out, charset.iconv_name, high);
      return;
    }
    case Charset::Unknown:
      for (std::size_t i = 0; i < run.size(); i += std::size_t(charset.width)) utf8::append(out, kReplacement);
      return;
  }
}

}  // namespace

std::optional<std::string> edid_product_name(std::span<const std::uint8_t> edid) {
  static constexpr std::uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  // A base block is 128 bytes; a longer span, with extension blocks behind it, is accepted and the
  // rest ignored.
  if (edid.size() < 128 || !std::equal(std::begin(kHeader), std::end(kHeader), edid.begin())) return std::nullopt;
  // The four 18-byte descriptors start at 54, 72, 90 and 108; the last ends at 126, ahead of the
  // extension count and the checksum.
  for (std::size_t at = 54; at + 18 <= 126; at += 18) {
    const auto d = edid.subspan(at, 18);
    // A detailed timing has its non-zero pixel clock in the first two bytes, so zeros there mark a
    // descriptor whose type is in byte 3.
    if (d[0] != 0 || d[1] != 0 || d[3] != 0xFC) continue;
    std::string name;
    // The text has 13 bytes, and a name that fills them has no line feed to end it.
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
  // A relative XDG_DATA_HOME counts as unset and falls back to HOME. With neither usable, the list
  // starts with the XDG_DATA_DIRS folders.
  if (const auto data_home = env_nonempty("XDG_DATA_HOME"); data_home && data_home->front() == '/') {
    add(*data_home);
  } else if (const auto home = env_nonempty("HOME")) {
    add(*home + "/.local/share");
  }
  const std::string list = env_nonempty("XDG_DATA_DIRS").value_or("/usr/local/share/:/usr/share/");
  std::string_view rest = list;
  while (true) {
    const auto colon = rest.find(':');
    // An empty piece, as from "::" or a trailing colon, is dropped by `add`.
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
    // These names come from the window and are joined to a folder below; a slash in one would lead
    // the path elsewhere.
    if (part.empty() || part.find('/') != std::string_view::npos || part == "." || part == "..") continue;
    // Exact spelling goes before lower case, and the class before the instance. For class "Editor"
    // and instance "editor" the ids are "Editor" and "editor", without reading a file twice.
    for (std::string id : {std::string(part), ascii_lower(part)})
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  // The id is the outer loop: a match on the class in the last folder wins over a match on the
  // instance in the first.
  for (const auto& id : ids)
    for (const auto& dir : dirs)
      if (auto name = usable_name(read_entry(dir / (id + ".desktop")))) return name;

  for (const auto& dir : dirs) {
    std::error_code ec;
    // A folder that doesn't exist sets `ec`, so the loop is not entered and the search moves on to
    // the next one.
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      // Direct children have depth 0, so entries are read down to three subfolders deep, and
      // folders at that depth aren't entered.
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

std::string compound_text_to_utf8(std::string_view text) {
  std::string out;
  Charset gl{Charset::Ascii};
  Charset gr{Charset::Latin1};
  std::size_t i = 0;
  // Reads as 0 past the end, so the look-ahead below needs no bounds checks and a sequence cut
  // short fails its tests for non-zero bytes.
  const auto byte = [&](std::size_t at) { return at < text.size() ? static_cast<unsigned char>(text[at]) : 0u; };
  while (i < text.size()) {
    const unsigned char c = byte(i);
    if (c == 0x1B) {
      const unsigned char a = byte(i + 1), b = byte(i + 2), d = byte(i + 3);
      if (a == '%' && b == 'G') {
        // A UTF-8 segment, up to ESC % @ or the end.
        const std::size_t end = text.find("\x1b%@", i + 3);
        const std::string_view segment =
            text.substr(i + 3, end == std::string_view::npos ? std::string_view::npos : end - i - 3);
        // The sets in GL and GR stay as they were and apply again after the segment.
        out += utf8::sanitize(segment);
        i = end == std::string_view::npos ? text.size() : end + 3;
      } else if (a == '%' && b == '/' && d != 0 && byte(i + 4) >= 0x80 && byte(i + 5) >= 0x80) {
        // An extended segment of a named encoding: skipped by its length.
        const std::size_t length = (byte(i + 4) - 0x80) * 0x80 + (byte(i + 5) - 0x80);
        utf8::append(out, kReplacement);
        // The length is two base-128 digits: 0x81 0x82 means 1 * 128 + 2 = 130 bytes after the six
        // of the header. A length beyond the end of the text just ends the loop.
        i += 6 + length;
      } else if (a == '(' && b != 0) {
        gl = set94(char(b));
        i += 3;
      } else if (a == ')' && b != 0) {
        gr = set94(char(b));
        i += 3;
      } else if (a == '-' && b != 0) {
        gr = set96(char(b));
        i += 3;
      } else if (a == '$' && (b == '(' || b == ')') && d != 0) {
        (b == '(' ? gl : gr) = set94x94(char(d));
        i += 4;
      } else {
        // Unknown: skip the intermediate bytes and the final byte.
        std::size_t j = i + 1;
        while (j < text.size() && byte(j) >= 0x20 && byte(j) <= 0x2F) ++j;
        i = std::min(text.size(), j + 1);
      }
      continue;
    }
    if (c == 0x9B) {
      // A direction sequence (CSI ... ]): no text.
      std::size_t j = i + 1;
      while (j < text.size() && byte(j) >= 0x20 && byte(j) <= 0x3F) ++j;
      i = std::min(text.size(), j + 1);
      continue;
    }
    if (c == '\t' || c == '\n') {
      out += char(c);
      ++i;
      continue;
    }
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
      ++i;
      continue;
    }
    // A run of printable bytes in the same half; a space in GL stays a
    // space even while a double-byte set is there.
    const bool left = c < 0x80;
    const Charset& set = left ? gl : gr;
    if (left && c == ' ') {
      out += ' ';
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size()) {
      const unsigned char k = byte(j);
      // A space ends a GL run so that it is handled above. Escapes and other controls end runs of
      // both halves, so the set can't change within one.
      if (left ? (k <= 0x20 || k >= 0x7F) : (k < 0xA0)) break;
      ++j;
    }
    std::string_view run = text.substr(i, j - i);
    // A double-byte run of odd length lost half a character: 5 bytes give two characters and one
    // U+FFFD.
    if (set.width == 2 && run.size() % 2 == 1) {
      append_run(out, set, run.substr(0, run.size() - 1), left);
      utf8::append(out, kReplacement);
    } else {
      append_run(out, set, run, left);
    }
    i = j;
  }
  return out;
}

std::optional<std::string> process_exe_name(std::uint32_t pid) {
  std::error_code ec;
  // Fails when the process has ended or its link may not be read; the answer is then nothing.
  const fs::path target = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
  if (ec) return std::nullopt;
  std::string name = target.filename().string();
  static constexpr std::string_view kDeleted = " (deleted)";
  // Linux appends this suffix when the running program's file has been removed or replaced, as by
  // an update: "viewer (deleted)" gives "viewer".
  if (name.size() > kDeleted.size() && name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  if (name.empty()) return std::nullopt;
  return utf8::sanitize(name);
}

}  // namespace tessaron::capture
