#include "core/utf8.h"

namespace tessaron::utf8 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the valid sequence at `pos`, or 0 with `bad` = bytes of the
// maximal invalid subpart.
std::size_t sequence(std::string_view s, std::size_t pos, char32_t& cp, std::size_t& bad) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(pos);
  bad = 1;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c == 0xE0) {
    need = 2;
    lo = 0xA0;
    cp = c & 0x0F;
  } else if (c >= 0xE1 && c <= 0xEC) {
    need = 2;
    cp = c & 0x0F;
  } else if (c == 0xED) {
    need = 2;
    hi = 0x9F;
    cp = c & 0x0F;
  } else if (c >= 0xEE && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
  } else if (c == 0xF0) {
    need = 3;
    lo = 0x90;
    cp = c & 0x07;
  } else if (c >= 0xF1 && c <= 0xF3) {
    need = 3;
    cp = c & 0x07;
  } else if (c == 0xF4) {
    need = 3;
    hi = 0x8F;
    cp = c & 0x07;
  } else return 0;
  for (std::size_t i = 1; i <= need; ++i) {
    if (pos + i >= s.size()) {
      bad = i;
      return 0;
    }
    const unsigned char t = b(pos + i);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (t < l || t > h) {
      bad = i;
      return 0;
    }
    cp = (cp << 6) | (t & 0x3F);
  }
  return need + 1;
}

}  // namespace

bool is_valid(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    char32_t cp;
    std::size_t bad;
    const std::size_t n = sequence(s, pos, cp, bad);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

char32_t decode_next(std::string_view s, std::size_t& pos) {
  char32_t cp;
  std::size_t bad;
  const std::size_t n = sequence(s, pos, cp, bad);
  if (n == 0) {
    pos += bad;
    return kReplacement;
  }
  pos += n;
  return cp;
}

void append(std::string& out, char32_t cp) {
  // Keeps the output valid UTF-8 whatever number is passed in.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string sanitize(std::string_view s) {
  if (is_valid(s)) return std::string(s);
  std::string out;
  // A single bad byte grows to the three bytes of U+FFFD, so the result can outgrow the input.
  out.reserve(s.size() + 8);
  std::size_t pos = 0;
  while (pos < s.size()) append(out, decode_next(s, pos));
  return out;
}

std::size_t length(std::string_view s) {
  std::size_t pos = 0, n = 0;
  while (pos < s.size()) {
    decode_next(s, pos);
    ++n;
  }
  return n;
}

std::string truncate(std::string_view s, std::size_t max_scalars) {
  std::string out;
  std::size_t pos = 0, n = 0;
  while (pos < s.size() && n < max_scalars) {
    append(out, decode_next(s, pos));
    ++n;
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_white_space(decode_next(s, next))) break;
    begin = next;
  }
  // end moves only past non-space characters, so inner spaces survive: " a b " gives begin 1, end
  // 4. All-space input leaves both at the end, hence an empty view.
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < s.size()) {
    const char32_t c = decode_next(s, pos);
    if (!is_white_space(c)) end = pos;
  }
  // The view points into the caller's bytes, with malformed ones left as they were.
  return s.substr(begin, end - begin);
}

}  // namespace tessaron::utf8
