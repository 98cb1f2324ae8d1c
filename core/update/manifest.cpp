/*
 * Turns the YAML update manifest into a verdict: no update, install or download.
 * parse_update_manifest sends the text through yaml_to_json, where yaml-cpp's events drive
 * JsonBuilder, then takes out version, notes and channel and keeps the whole document.
 * decide_update weighs these against the running version and channel, and select_update_asset
 * reads the file entry from the kept document. A refusal inside an event handler travels as a
 * thrown Refused and becomes a failed Result in yaml_to_json.
 */
#include "core/update/manifest.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <vector>

#include "core/base64.h"
#include "core/decimal.h"
#include "core/text.h"
#include "core/utf8.h"

namespace tessaron {
namespace {

constexpr std::size_t kNotesMax = 4000;

// Empty text is not a number, so a lone "-" ends up as text in resolve_plain.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An unsigned 64-bit decimal number: digits only, no sign, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.starts_with('+')) return std::nullopt;
  return parse_decimal_as<std::uint64_t>(s);
}

// --- YAML to JSON --------------------------------------------------------

struct Refused {
  std::string message;
};

bool one_of(std::string_view v, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// from_chars takes a leading minus but no plus, so a plus is dropped first. Leftover characters or
// a value out of range give none.
std::optional<double> parse_double(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Needs a digit on at least one side of the point and, after an "e", at least one more: "1.", ".5"
// and "1e3" pass, "." and "1e" don't. It runs before parse_double because from_chars would also
// accept words such as "inf" and "nan", which YAML spells differently.
bool is_yaml_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// An integer's value: unsigned when it fits 64 bits, signed when it is
// negative and fits, floating-point otherwise.
Json integer_value(bool negative, std::string_view digits, int base) {
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec == std::errc() && end == digits.data() + digits.size()) {
    if (!negative) return Json(magnitude);
    // The lowest signed value lies one further from zero than the highest, so 2^63 is still
    // allowed here.
    constexpr std::uint64_t kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    // "-0" becomes an unsigned zero, the same value that "0" gives.
    if (magnitude == 0) return Json(std::uint64_t{0});
    // The subtraction wraps in unsigned arithmetic: for 5 it gives 2^64 - 5, which the cast reads
    // as -5. Negating a signed value instead would overflow at 2^63.
    if (magnitude <= kMinMagnitude) return Json(static_cast<std::int64_t>(0 - magnitude));
  }
  double v = 0;
  // Reached when the digits don't fit an integer type; the sum is then a rounded double. Setting
  // bit 0x20 lowers a hex letter, so "F" becomes "f" and counts as 15.
  for (char c : digits) v = v * base + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  return Json(negative ? -v : v);
}

// YAML 1.2's core schema for a plain scalar.
Json resolve_plain(const std::string& v) {
  if (one_of(v, {"", "~", "null", "Null", "NULL"})) return Json(nullptr);
  if (one_of(v, {"true", "True", "TRUE"})) return Json(true);
  if (one_of(v, {"false", "False", "FALSE"})) return Json(false);
  std::string_view s = v;
  bool negative = false;
  std::string_view unsigned_part = s;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    unsigned_part = s.substr(1);
  }
  // Tested before the float form, which also accepts bare digits: "12" has to stay an integer, or
  // select_update_asset would turn down a size written that way.
  if (all_digits(unsigned_part)) return integer_value(negative, unsigned_part, 10);
  auto is_in = [](std::string_view d, std::string_view set) {
    return !d.empty() && d.find_first_not_of(set) == std::string_view::npos;
  };
  // The prefix is looked for at the very start, so "0x1F" is 31 while "-0x1F" stays text.
  if (s.starts_with("0o") && is_in(s.substr(2), "01234567")) return integer_value(false, s.substr(2), 8);
  if (s.starts_with("0x") && is_in(s.substr(2), "0123456789abcdefABCDEF")) return integer_value(false, s.substr(2), 16);
  if (is_yaml_float(s)) {
    if (auto d = parse_double(s)) return Json(*d);
    return Json(v);  // out of a double's range: keep the text
  }
  if (one_of(unsigned_part, {".inf", ".Inf", ".INF"}))
    return Json(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  // Compared with the sign still on, so "-.nan" stays text, unlike "-.inf".
  if (one_of(v, {".nan", ".NaN", ".NAN"})) return Json(std::numeric_limits<double>::quiet_NaN());
  return Json(v);
}

// Builds the document from the reader's events with an explicit stack, so
// deep nesting costs heap, not stack.
class JsonBuilder final : public YAML::EventHandler {
 public:
  // Moves the result out, so it is good for one call. Input without a document never sets root_
  // and reads as null.
  Json take() { return root_ ? std::move(*root_) : Json(nullptr); }

  void OnDocumentStart(const YAML::Mark& mark) override {
    // yaml_to_json passes the same builder to each document, so the count carries over and the
    // second one is refused.
    if (documents_++ > 0) refuse(mark, "more than one document");
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { add(mark, Json(nullptr), nullptr); }
  // Without aliases a value appears once for each time it is written, so a short text can't unfold
  // into a huge document.
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { refuse(mark, "aliases are not allowed"); }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t, const std::string& value) override {
    // yaml-cpp tags a quoted scalar "!" and a plain one "?", so "12" in quotes stays text and a
    // bare 12 becomes a number.
    const bool text = tag == "!" || tag == "tag:yaml.org,2002:str";
    add(mark, text ? Json(value) : resolve_plain(value), &value);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    open(mark, Json::array());
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    open(mark, Json::object());
  }
  void OnMapEnd() override { close(); }

 private:
  // One container that is still open. In a mapping, key is set between reading a key and storing
  // its value; in an array it stays empty.
  struct Frame {
    Json value;
    std::optional<std::string> key;  // a mapping's pending key
  };

  [[noreturn]] static void refuse(const YAML::Mark& mark, const std::string& what) {
    // The marks count from zero, people count from one.
    throw Refused{"line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) + ": " +
                  what};
  }

  // `raw` is the scalar's text when the value came from a scalar.
  void add(const YAML::Mark& mark, Json value, const std::string* raw) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return;
    }
    Frame& top = stack_.back();
    if (top.value.is_array()) {
      top.value.push_back(std::move(value));
      return;
    }
    // Entries of a mapping arrive in turn, key then value, and the pending key tells which is due.
    // A key keeps its written text, so a bare 1 becomes "1"; a plain null such as "~" is refused,
    // while a quoted empty key is accepted.
    if (!top.key) {
      if (raw == nullptr || value.is_null()) refuse(mark, "a mapping key is not text");
      // Quoted as JSON, so no control character reaches the sentence.
      if (top.value.contains(*raw)) refuse(mark, "the key " + json_quote(utf8::truncate(*raw, 64)) + " is repeated");
      top.key = *raw;
      return;
    }
    top.value[*top.key] = std::move(value);
    top.key.reset();
  }

  // A container can be a mapping's value but not its key. Refusing it here is what lets close use
  // the parent's pending key without a test.
  void open(const YAML::Mark& mark, Json container) {
    if (!stack_.empty() && stack_.back().value.is_object() && !stack_.back().key)
      refuse(mark, "a mapping key is not text");
    stack_.push_back(Frame{std::move(container), std::nullopt});
  }

  // A finished container moves into its parent at its end event, so the parent's key stays pending
  // while everything nested in between is read.
  void close() {
    Frame done = std::move(stack_.back());
    stack_.pop_back();
    if (stack_.empty()) {
      root_ = std::move(done.value);
      return;
    }
    Frame& top = stack_.back();
    if (top.value.is_array()) {
      top.value.push_back(std::move(done.value));
    } else {
      top.value[*top.key] = std::move(done.value);
      top.key.reset();
    }
  }

  std::vector<Frame> stack_;
  std::optional<Json> root_;
  int documents_ = 0;
};

std::string first_line(std::string_view message) {
  std::string_view line = message.substr(0, message.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

// Null stands both for a missing key and for a value that isn't an object. The pointer leads into
// the given object, so it holds only while that object is alive and unchanged.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// --- version comparison --------------------------------------------------

std::vector<std::string_view> split(std::string_view s, char sep) {
  // Empty pieces are kept: "1..2" gives three and an empty text gives one. The pieces are views
  // into s, which has to outlive them.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// <0, 0, >0 as a is older, equal, newer than b.
int compare_identifier(std::string_view a, std::string_view b) {
  // Numbers compare by value, so "10" is newer than "9" although it sorts first as text. A number
  // is older than a word, and two words compare byte by byte.
  auto na = parse_u64(a), nb = parse_u64(b);
  if (na && nb) return *na < *nb ? -1 : (*na > *nb ? 1 : 0);
  if (na) return -1;
  if (nb) return 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

Result<Json> yaml_to_json(std::string_view text) {
  std::istringstream in{std::string(text)};
  JsonBuilder builder;
  // Refused doesn't derive from std::exception, so the last handler would miss it and it needs one
  // of its own.
  try {
    YAML::Parser parser(in);
    // Goes on past the first document so that a second one is noticed and refused.
    while (parser.HandleNextDocument(builder)) {
    }
  } catch (const Refused& r) {
    return fail(first_line(r.message));
  } catch (const YAML::Exception& e) {
    return fail(first_line(e.what()));
  } catch (const std::exception& e) {
    return fail(first_line(e.what()));
  }
  return builder.take();
}

std::optional<Version> parse_version(std::string_view text) {
  std::string_view s = utf8::trim_white_space(text);
  Version v;
  // The build part is cut off before the dash is looked for, since it may hold dashes itself:
  // "1.2.3-beta.2+ci-7.45" gives build 45, pre-release "beta.2" and the numbers 1, 2, 3. A build
  // whose last piece isn't a number is left unset and doesn't fail the version.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    std::string_view meta = s.substr(plus + 1);
    std::string_view last = meta.substr(meta.rfind('.') == std::string_view::npos ? 0 : meta.rfind('.') + 1);
    v.build = parse_u64(last);
    s = s.substr(0, plus);
  }
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    std::string_view pre = s.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    v.pre_release = std::string(pre);
    s = s.substr(0, dash);
  }
  auto pieces = split(s, '.');
  if (pieces.size() != 3) return std::nullopt;
  auto major = parse_u64(pieces[0]), minor = parse_u64(pieces[1]), patch = parse_u64(pieces[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

bool version_newer(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major > b.major;
  if (a.minor != b.minor) return a.minor > b.minor;
  if (a.patch != b.patch) return a.patch > b.patch;
  // The three numbers are equal from here on. A release beats a pre-release of the same numbers,
  // so 2.0.0 is newer than 2.0.0-rc.1; two releases are equal, so neither is newer.
  if (!a.pre_release) return b.pre_release.has_value();
  if (!b.pre_release) return false;
  auto ia = split(*a.pre_release, '.'), ib = split(*b.pre_release, '.');
  for (std::size_t i = 0; i < std::min(ia.size(), ib.size()); ++i) {
    int c = compare_identifier(ia[i], ib[i]);
    if (c != 0) return c > 0;
  }
  // All shared pieces match, so the longer list wins: "beta.1" is newer than "beta". Equal lengths
  // mean equal versions and give false.
  return ia.size() > ib.size();
}

Result<UpdateManifest> parse_update_manifest(std::string_view text) {
  Result<Json> document = yaml_to_json(text);
  if (!document) return fail("The update information can't be read (" + document.error() + ")");
  UpdateManifest m;
  m.document = std::move(*document);
  // A bare 1.2.3 has two points, isn't a YAML float and arrives as text. A value of another type
  // is written back as JSON and left for parse_version to judge; a missing one leaves the text
  // empty, which fails there too.
  if (const Json* version = member(m.document, "version"))
    m.version_text = version->is_string() ? version->get<std::string>() : json_compact(*version);
  auto version = parse_version(m.version_text);
  if (!version) return fail("The update information has no valid version");
  m.version = std::move(*version);
  if (const Json* notes = member(m.document, "notes"); notes && notes->is_string())
    m.notes = utf8::truncate(notes->get<std::string>(), kNotesMax);
  // A channel that is missing or isn't text counts as production.
  const Json* channel = member(m.document, "channel");
  m.channel = channel && channel->is_string() ? channel->get<std::string>() : "production";
  return m;
}

bool is_valid_asset_file(std::string_view platform, std::string_view name) {
  if (platform != "win" && platform != "macos" && platform != "linux") return false;
  // With the slash outside the allowed characters and no leading dot, the name can be neither a
  // path nor "..".
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == ' ';
  });
}

std::optional<UpdateAsset> select_update_asset(const UpdateManifest& manifest, InstallKind, std::string_view arch) {
  const Json* section = member(manifest.document, kManifestPlatformKey);
  const Json* entry = section ? member(*section, arch) : nullptr;
  if (entry == nullptr || !entry->is_object()) return std::nullopt;
  const Json* file = member(*entry, "file");
  const Json* size = member(*entry, "size");
  const Json* sha512 = member(*entry, "sha512");
  // A size in quotes is text and a negative one is signed, so neither passes.
  if (!file || !file->is_string() || !size || !size->is_number_unsigned() || !sha512 || !sha512->is_string())
    return std::nullopt;
  UpdateAsset asset{file->get<std::string>(), size->get<std::uint64_t>(), sha512->get<std::string>()};
  // Split at the first slash; a second one would fall into the name, where is_valid_asset_file
  // refuses it.
  auto slash = asset.file.find('/');
  if (slash == std::string::npos) return std::nullopt;
  if (!is_valid_asset_file(std::string_view(asset.file).substr(0, slash),
                           std::string_view(asset.file).substr(slash + 1)))
    return std::nullopt;
  // A SHA-512 digest has 64 bytes: 21 groups of three and one byte over, which base64 writes as 22
  // groups of four, 88 characters ending in "==". Decoding only proves the text well formed; the
  // asset keeps the base64.
  if (asset.sha512.size() != 88 || !asset.sha512.ends_with("==")) return std::nullopt;
  auto digest = base64_decode(asset.sha512);
  if (!digest || digest->size() != 64) return std::nullopt;
  if (asset.size == 0 || asset.file.find("..") != std::string::npos) return std::nullopt;
  return asset;
}

std::string update_channel_of(std::string_view build_text) {
  return ascii_lower(utf8::trim_white_space(build_text)) == "developer" ? "developer" : "production";
}

std::string update_channel() {
#ifdef TESSARON_UPDATE_CHANNEL
  return update_channel_of(TESSARON_UPDATE_CHANNEL);
#else
  return update_channel_of("");
#endif
}

// Whatever stands in the way, an unreadable current version or an unusable entry included, gives
// None and not an error. A manifest with the same or an older version gives None too, so no
// downgrade is offered.
UpdateDecision decide_update(const UpdateManifest& manifest, std::string_view current_version, InstallKind kind,
                             std::string_view arch, std::string_view channel) {
  auto current = parse_version(current_version);
  if (!current) return decision::None{};
  if (manifest.channel != channel) return decision::None{};
  if (!version_newer(manifest.version, *current)) return decision::None{};
  // A newer pre-release is passed over on production; on another channel it goes through.
  if (channel == "production" && manifest.version.pre_release) return decision::None{};
  auto asset = select_update_asset(manifest, kind, arch);
  if (!asset) return decision::None{};
  if (kind == InstallKind::Installer) return decision::Install{manifest.version_text, std::move(*asset)};
  return decision::Download{manifest.version_text, std::move(*asset)};
}

}  // namespace tessaron
