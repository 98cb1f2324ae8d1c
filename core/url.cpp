/*
 * Parses text, on its own or against a base, into a Url and writes the parts back out.
 * UrlParser::run is a state machine in the manner of the WHATWG URL Standard: it gathers
 * characters in one buffer and, at each delimiter, turns the buffer into credentials, host, port,
 * path segment or query. parse_host sorts a host into IPv6, opaque, IPv4 or domain, and libidn2 is
 * loaded once a label needs it. Escaping is done while parsing, so the getters just join the
 * stored parts.
 */
#include "core/url.h"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "core/library.h"
#include "core/text.h"
#include "core/utf8.h"

namespace tessaron {
namespace {

// ---- character classes -------------------------------------------------

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that is_hex accepts; "B" is lowered to "b" and gives 11.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return ascii_lower(c) - 'a' + 10;
}

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// Percent-encode sets, as membership tests on one byte. Every byte of a
// non-ASCII character is above 0x7E and so in every set.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// The sets build on each other: Query is part of SpecialQuery and of Path, and Path is part of
// Userinfo; Fragment stands apart. "%" is in none of them, so an escape already present in the
// input, such as "%41", passes through and isn't encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control: return false;
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery: return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path: return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

// The byte has to be unsigned, as a negative one would index outside kHex. A space, 0x20, becomes
// "%20" where the set holds it.
void percent_encode_byte(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    out += static_cast<char>(c);
  }
}

std::string percent_encode(std::string_view s, EncodeSet set) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) percent_encode_byte(out, static_cast<unsigned char>(c), set);
  return out;
}

// A "%" without two hex digits after it stays as it is, so "100%" is unchanged. The text is gone
// through once: "%2541" becomes "%41" and isn't decoded further.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// A domain is checked after percent-decoding, so a "%" still found here is a literal one and is
// refused.
bool is_forbidden_domain_code_point(char c) {
  const auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// ---- schemes -----------------------------------------------------------

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// ---- IPv4 --------------------------------------------------------------

constexpr std::uint64_t kTooBig = UINT64_MAX;

// One part of an IPv4 address in decimal, octal ("0...") or hex ("0x...").
// Values beyond 32 bits saturate so that the range checks refuse them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // The prefix was the whole part: "0x" counts as 0. A lone "0" is too short for the octal rule
  // and is read as decimal.
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    int d;
    if (radix == 16) {
      if (!is_hex(c)) return std::nullopt;
      d = hex_value(c);
    } else {
      if (!is_digit(c) || (radix == 8 && c > '7')) return std::nullopt;
      d = c - '0';
    }
    // Once too big, the value stays so, but the loop goes on because a later character that isn't
    // a digit must still give none. Capping after each step keeps value within 32 bits, so the
    // multiplication can't overflow.
    if (value != kTooBig) {
      value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
      if (value > 0xFFFFFFFFull) value = kTooBig;
    }
  }
  return value;
}

// Gives at least one piece, an empty one for empty text, so callers may use back() without a test.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split(domain, '.');
  // One trailing dot is ignored, so "1.2.3.4." still counts as ending in a number. Empty text
  // doesn't.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Plain digits count even when they are no valid number: "09" fails as octal, yet the host must
  // go to parse_ipv4 and be refused there, not pass as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view input) {
  auto parts = split(input, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("The IPv4 address has more than four parts");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return fail("The IPv4 address has a part that is not a number");
    numbers.push_back(*n);
  }
  // The last part is left out here, because it may cover several bytes.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("The IPv4 address has a part above 255");
  }
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("The IPv4 address is out of range");
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string((ipv4 >> 24) & 0xFF) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
         std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
}

// ---- IPv6 --------------------------------------------------------------

Result<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  // The index of the first piece after "::", or -1 while none was seen.
  int compress = -1;
  std::size_t p = 0;
  // Reads as NUL past the end, so looking ahead needs no length check.
  const auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
  const auto eof = [&] { return p >= in.size(); };
  const Error bad = fail("The IPv6 address is not valid");

  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad;
    p += 2;
    // The "::" itself takes up one piece, so it stands for at least one zero.
    compress = ++piece;
  }
  while (!eof()) {
    if (piece == 8) return bad;
    if (in[p] == ':') {
      if (compress != -1) return bad;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // Stops after four digits; a fifth is then neither "." nor ":" and is refused below.
    while (length < 4 && !eof() && is_hex(in[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    if (!eof() && in[p] == '.') {
      if (length == 0) return bad;
      // The digits just read as hex were the first decimal number of an embedded IPv4 address, so
      // they are read again. That address fills two pieces, which is why at most six may come
      // before it.
      p -= length;
      if (piece > 6) return bad;
      int numbers_seen = 0;
      while (!eof()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (in[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return bad;
          }
        }
        if (eof() || !is_digit(in[p])) return bad;
        while (!eof() && is_digit(in[p])) {
          const int number = in[p] - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // Another digit after a leading zero, as in "01".
            return bad;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return bad;
          ++p;
        }
        // Two numbers share a piece: 192.168 gives 192 * 256 + 168, which is 0xC0A8.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad;
      break;
    }
    if (!eof() && in[p] == ':') {
      ++p;
      // A single colon at the end has no piece after it.
      if (eof()) return bad;
    } else if (!eof()) {
      return bad;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces after "::" to the end, last one first. In "1::2" they sit at 0 and 2,
    // compress is 2 and swaps is 1, so address[2] trades places with address[7] and zeros remain
    // in 1 to 6.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" all eight pieces must be written out.
    return bad;
  }

  // The first longest run of two or more zero pieces is written "::".
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // The previous piece has already written its colon, so one more completes the "::"; at the
      // very start both are needed. 1:0:0:0:0:0:0:2 comes out as [1::2].
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    const unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 0xF;
      // Drops leading zeros but always writes the last digit, so a zero piece is "0".
      if (d != 0 || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- domains -----------------------------------------------------------

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// clang-format off
#define TESSARON_IDN2_FUNCTIONS(X)\
  X(idn2_, to_ascii_8z) \
  X(idn2_, strerror)
// clang-format on
TESSARON_LIBRARY_TABLE(Idn2Api, TESSARON_IDN2_FUNCTIONS)

// Opened by the first host that isn't plain ASCII.
const Result<Idn2Api>& idn2_api() {
  // A local static is set up once even when threads race for it, and it keeps a failed load as
  // well, so the library isn't tried again. The object is never destroyed and stays usable while
  // the process exits.
  static const auto* api = new Result<Idn2Api>(load_library_table<Idn2Api>("libidn2.so.0"));
  return *api;
}

// One label through UTS #46 (non-transitional) by libidn2.
Result<std::string> idna_label_to_ascii(const std::string& label) {
  const auto& idn2 = idn2_api();
  if (!idn2) return fail("The host name is not a valid international name (" + idn2.error() + ")");
  char* out = nullptr;
  const int rc = idn2->to_ascii_8z(label.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  // Takes ownership before rc is looked at, so the string is freed on each way out.
  std::unique_ptr<char, decltype(&std::free)> owned(out, &std::free);
  if (rc != IDN2_OK || out == nullptr) {
    return fail(std::string("The host name is not a valid international name (") + idn2->strerror(rc) + ")");
  }
  return std::string(out);
}

// Domain to ASCII. Labels are converted one by one so that plain ASCII
// labels keep the lenient rules (underscores, "--" anywhere) whatever their
// neighbours hold.
Result<std::string> domain_to_ascii(std::string_view domain) {
  // U+3002, U+FF0E and U+FF61 map to "." under UTS #46.
  const auto separator_at = [&](std::size_t i) -> std::size_t {
    if (domain[i] == '.') return 1;
    // Compares UTF-8 bytes. A match can't begin inside another character, because a lead byte
    // never serves as a continuation byte.
    const std::string_view rest = domain.substr(i);
    for (std::string_view dot : {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"}) {
      if (rest.substr(0, dot.size()) == dot) return dot.size();
    }
    return 0;
  };
  const Error forbidden = fail("The host name holds a character that a host can't have");
  std::string result;
  std::size_t start = 0;
  std::size_t i = 0;
  for (;;) {
    std::size_t sep = 0;
    // Moves on until a separator or the end. At the end sep stays 0, and the last label is handled
    // like the others.
    if (i < domain.size() && (sep = separator_at(i)) == 0) {
      ++i;
      continue;
    }
    const std::string_view label = domain.substr(start, i - start);
    // Checked before IDNA: the library reads the label up to a NUL byte.
    if (std::any_of(label.begin(), label.end(), is_forbidden_domain_code_point)) return forbidden;
    // ASCII labels are just lowered. One that starts with "xn--" goes to the library although it
    // is ASCII, because it claims to be an encoded international label.
    if (is_ascii(label) && !(label.size() >= 4 && ascii_iequal(label.substr(0, 4), "xn--"))) {
      for (char c : label) result += ascii_lower(c);
    } else {
      auto converted = idna_label_to_ascii(std::string(label));
      if (!converted) return converted;
      result += *converted;
    }
    // Leaves before a dot is added. For "example.com." the last label is empty and the dot already
    // written stays.
    if (i >= domain.size()) break;
    result += '.';
    i += sep;
    start = i;
  }
  if (result.empty()) return fail("The host name is empty");
  // Looked at again because the IDNA mapping can turn a non-ASCII character into an ASCII one that
  // a host can't hold.
  if (std::any_of(result.begin(), result.end(), is_forbidden_domain_code_point)) return forbidden;
  return result;
}

// Expects the host alone, without port or credentials. The bracket test comes first, so an IPv6
// address is recognised for special and other schemes alike.
Result<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail("The IPv6 address is not closed with \"]\"");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) {
    for (char c : input) {
      if (is_forbidden_host_code_point(c)) return fail("The host holds a character that a host can't have");
    }
    // An opaque host keeps its case and its escapes; only control and non-ASCII bytes are encoded.
    return percent_encode(input, EncodeSet::C0Control);
  }
  // Decoding comes first, so "%65xample.com" and "example.com" name the same host. The decoded
  // bytes needn't be valid UTF-8, hence the clean-up before the IDNA step.
  const std::string domain = utf8::sanitize(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  // Decided on the converted name, so digits that the mapping produced count as well. From here
  // the host either parses as IPv4 or fails; it can't fall back to a domain.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- paths -------------------------------------------------------------

bool is_single_dot(std::string_view s) { return s == "." || ascii_iequal(s, "%2e"); }
// Escaped dots count as dots, or "%2e%2e" would stay in the path as an ordinary segment.
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequal(s, ".%2e") || ascii_iequal(s, "%2e.") || ascii_iequal(s, "%2e%2e");
}
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }
// The letter must stand alone or be followed by a delimiter: "C:/x" and "C|" match, "C:x" doesn't.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

}  // namespace

// ---- the state machine -------------------------------------------------

class UrlParser {
 public:
  static Result<Url> run(std::string_view raw, const Url* base);
};

namespace {

// The states of UrlParser::run. A state that leaves the current character to the next one steps p
// back first, since the loop moves it forward again; without that step the character counts as
// consumed.
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

}  // namespace

Result<Url> UrlParser::run(std::string_view raw, const Url* base) {
  // Leading and trailing C0 controls and spaces go, then every tab and
  // newline anywhere; invalid UTF-8 reads as U+FFFD.
  while (!raw.empty() && is_c0_or_space(static_cast<unsigned char>(raw.front()))) raw.remove_prefix(1);
  while (!raw.empty() && is_c0_or_space(static_cast<unsigned char>(raw.back()))) raw.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(raw.size());
  for (char c : raw) {
    if (!is_tab_or_newline(c)) cleaned += c;
  }
  if (!utf8::is_valid(cleaned)) cleaned = utf8::sanitize(cleaned);
  const std::string_view in = cleaned;
  // Signed, because p drops to -1 when the Scheme state starts over.
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(in.size());

  Url url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const auto rest_from = [&](std::ptrdiff_t i) {
    return i + 1 <= n ? in.substr(static_cast<std::size_t>(i + 1)) : std::string_view();
  };
  const auto shorten_path = [&] {
    if (url.scheme_ == "file" && url.path_.size() == 1 && is_normalized_windows_drive_letter(url.path_[0])) return;
    if (!url.path_.empty()) url.path_.pop_back();
  };
  const auto special = [&] { return is_special_scheme(url.scheme_); };
  // "?" starts the query and "#" the fragment; true when `c` was one.
  const auto begin_query_or_fragment = [&](bool at_end, char ch) {
    if (at_end || (ch != '?' && ch != '#')) return false;
    if (ch == '?') {
      url.query_ = "";
      state = State::Query;
    } else {
      url.fragment_ = "";
      state = State::Fragment;
    }
    return true;
  };
  const auto take_base_authority = [&] {
    url.username_ = base->username_;
    url.password_ = base->password_;
    url.host_ = base->host_;
    url.port_ = base->port_;
  };

  // Runs one step past the last character, so that the current state can finish its part at the
  // end. If that state steps back, the next one gets an end step of its own. eof is kept apart
  // from c because a NUL can also occur inside the text.
  for (std::ptrdiff_t p = 0; p <= n; ++p) {
    const bool eof = p == n;
    const char c = eof ? '\0' : in[static_cast<std::size_t>(p)];
    const std::string_view remaining = rest_from(p);

    switch (state) {
      case State::SchemeStart:
        if (!eof && is_alpha(c)) {
          buffer += ascii_lower(c);
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (!eof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer += ascii_lower(c);
        } else if (!eof && c == ':') {
          url.scheme_ = std::move(buffer);
          buffer.clear();
          if (url.scheme_ == "file") {
            state = State::File;
          } else if (special() && base != nullptr && base->scheme_ == url.scheme_) {
            // With the base's own special scheme, "https:page" is taken as relative; only "//"
            // after the colon starts a new authority.
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (!remaining.empty() && remaining.front() == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // No slash after the colon, as in "mailto:someone": the rest is one opaque text, not a
            // list of segments.
            url.opaque_path_ = "";
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // There was no scheme after all, as in "page.html", so reading starts over; the loop's
          // increment brings p to 0.
          p = -1;
        }
        break;

      case State::NoScheme:
        if (base == nullptr) return fail("The text is not an absolute URL");
        // An opaque path has no segments to resolve against, so a new fragment is the one thing
        // such a base accepts.
        if (base->opaque_path_ && c != '#') return fail("The text can't be resolved against a URL with an opaque path");
        if (base->opaque_path_ && c == '#') {
          url.scheme_ = base->scheme_;
          url.opaque_path_ = base->opaque_path_;
          url.query_ = base->query_;
          url.fragment_ = "";
          state = State::Fragment;
        } else if (base->scheme_ != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && !remaining.empty() && remaining.front() == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (!eof && c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        // Set before the test below, since special() looks at url.scheme_.
        url.scheme_ = base->scheme_;
        if (!eof && (c == '/' || (special() && c == '\\'))) {
          state = State::RelativeSlash;
        } else {
          take_base_authority();
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (!begin_query_or_fragment(eof, c) && !eof) {
            url.query_.reset();
            shorten_path();
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (special() && !eof && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (!eof && c == '/') {
          state = State::Authority;
        } else {
          // A single slash keeps the base's authority but starts from an empty path.
          take_base_authority();
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        if (c == '/' && !remaining.empty() && remaining.front() == '/') {
          ++p;
        } else {
          --p;
        }
        state = State::SpecialAuthorityIgnoreSlashes;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (eof || (c != '/' && c != '\\')) {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (!eof && c == '@') {
          // The earlier "@" turned out to be part of the credentials and is put back escaped:
          // "a@b@h" has the user name "a%40b" and the host "h".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first colon divides user name from password; later ones are encoded as part
            // of the password. The flag outlives this loop, so the rule also holds across a second
            // "@".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode_byte(password_token_seen ? url.password_ : url.username_, static_cast<unsigned char>(b),
                                EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail("The URL has credentials but no host");
          // What follows the last "@", or all of it when there is none, is the host. p goes back
          // by its length and one more, for the loop's increment, so that the Host state reads it
          // from its first character.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += c;
        }
        break;

      case State::Host:
        // Inside brackets a colon belongs to the IPv6 address and doesn't start a port.
        if (!eof && c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("The URL has a port but no host");
          auto host = parse_host(buffer, !special());
          if (!host) return fail(host.error());
          url.host_ = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p;
          if (special() && buffer.empty()) return fail("The URL has no host");
          if (buffer.empty()) {
            url.host_ = "";
          } else {
            auto host = parse_host(buffer, !special());
            if (!host) return fail(host.error());
            url.host_ = std::move(*host);
          }
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += c;
        }
        break;

      case State::Port:
        if (!eof && is_digit(c)) {
          buffer += c;
        } else if (eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Checked after each digit, so the number can't overflow however long it is; leading
              // zeros do no harm, and "0080" is 80.
              if (port > 65535) return fail("The port is above 65535");
            }
            if (default_port(url.scheme_) == port) {
              url.port_.reset();
            } else {
              url.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return fail("The port is not a number");
        }
        break;

      case State::File:
        url.scheme_ = "file";
        url.host_ = "";
        if (!eof && (c == '/' || c == '\\')) {
          state = State::FileSlash;
        } else if (base != nullptr && base->scheme_ == "file") {
          url.host_ = base->host_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (!begin_query_or_fragment(eof, c) && !eof) {
            url.query_.reset();
            // A drive letter in the text replaces the base's path entirely; otherwise just the
            // last segment gives way.
            if (!starts_with_windows_drive_letter(in.substr(static_cast<std::size_t>(p)))) {
              shorten_path();
            } else {
              url.path_.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (!eof && (c == '/' || c == '\\')) {
          state = State::FileHost;
        } else {
          if (base != nullptr && base->scheme_ == "file") {
            url.host_ = base->host_;
            if (!starts_with_windows_drive_letter(in.substr(static_cast<std::size_t>(p))) && !base->path_.empty() &&
                is_normalized_windows_drive_letter(base->path_[0])) {
              url.path_.push_back(base->path_[0]);
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The buffer is kept and becomes the first path segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host_ = "";
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return fail(host.error());
            // "localhost" and an empty host mean the same in a file URL, so the empty one is
            // stored.
            url.host_ = *host == "localhost" ? std::string() : std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += c;
        }
        break;

      case State::PathStart:
        if (special()) {
          state = State::Path;
          if (eof || (c != '/' && c != '\\')) --p;
        } else if (!begin_query_or_fragment(eof, c) && !eof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (eof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = !eof && (c == '/' || (special() && c == '\\'));
          if (is_double_dot(buffer)) {
            shorten_path();
            // A dot segment at the very end leaves an empty segment, so the result keeps its final
            // slash: "/a/b/.." becomes "/a/".
            if (!slash) url.path_.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path_.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // Stores the "C|" form as "C:", the form that shorten_path and the FileSlash state
            // look for.
            if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path_.push_back(std::move(buffer));
          }
          // Brings the buffer to a known empty state, as it may have just been moved from.
          buffer.clear();
          begin_query_or_fragment(eof, c);
        } else {
          percent_encode_byte(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;

      case State::OpaquePath:
        if (!begin_query_or_fragment(eof, c) && !eof) {
          percent_encode_byte(*url.opaque_path_, static_cast<unsigned char>(c), EncodeSet::C0Control);
        }
        break;

      case State::Query:
        // The query is encoded as a whole once its end is known; "?" is an ordinary character in
        // it.
        if (eof || c == '#') {
          *url.query_ += percent_encode(buffer, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (c == '#' && !eof) {
            url.fragment_ = "";
            state = State::Fragment;
          }
        } else {
          buffer += c;
        }
        break;

      case State::Fragment:
        if (!eof) percent_encode_byte(*url.fragment_, static_cast<unsigned char>(c), EncodeSet::Fragment);
        break;
    }
  }
  return url;
}

Result<Url> Url::parse(std::string_view input) { return UrlParser::run(input, nullptr); }

Result<Url> Url::parse(std::string_view input, const Url& base) { return UrlParser::run(input, &base); }

Result<Url> Url::parse(std::string_view input, std::string_view base) {
  auto b = UrlParser::run(base, nullptr);
  if (!b) return fail("The base URL is not valid (" + b.error() + ")");
  return UrlParser::run(input, &*b);
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Puts a slash before each segment, so an empty list gives "" and a single empty segment gives
// "/". An opaque path comes back as stored, without one.
std::string Url::pathname() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

// Includes the port when one is stored, which is never the scheme's default.
std::string Url::host() const {
  if (!host_) return "";
  if (!port_) return *host_;
  return *host_ + ":" + std::to_string(*port_);
}

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

// Empty both for no query and for a bare "?"; href still tells them apart, as it tests only
// whether query_ is set.
std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string(); }

std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string(); }

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += host();
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Keeps "web+demo:/.//not-a-host" from reading back with a host.
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

// The path of a blob URL is itself a URL, and an http or https one lends its origin. "file" is a
// special scheme but isn't listed below, so it has none.
bool Url::has_tuple_origin() const {
  if (scheme_ == "blob") {
    auto inner = Url::parse(pathname());
    return inner && (inner->scheme_ == "http" || inner->scheme_ == "https");
  }
  return scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp";
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = Url::parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (!has_tuple_origin()) return "null";
  return scheme_ + "://" + host();
}

}  // namespace tessaron
