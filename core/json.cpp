/*
 * Turns JSON text into values and back. The strict reader first checks the raw bytes, then, on
 * request, scans for numbers too large for a double, writes each as 0 and notes its place, and
 * finally runs a SAX handler that builds the tree and puts infinities back at those places. That
 * works only while the scan and the handler count numbers in the same order. The lenient reader
 * uses nlohmann's own parser, with a callback that enforces the same depth limit.
 */
#include "core/json.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "core/utf8.h"

namespace tessaron {
namespace {

// nlohmann takes a zero byte for the end of the text and ignores what
// follows it; JSON has no place for one outside an escape.
bool holds_zero_byte(std::string_view text) { return text.find('\0') != std::string_view::npos; }
constexpr const char* kZeroByteReason = "the text holds a zero byte";

std::string too_deep_reason() { return fmt::format("the text is nested deeper than {} levels", kJsonMaxDepth); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, the whole token.
bool is_json_number(std::string_view t) {
  // The index moves through the grammar part by part; the token passes only if it ends exactly at
  // the last byte.
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  // A leading zero stands alone: for "012" the index stops at 1, so the final comparison with the
  // size refuses it.
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// The power of ten of the first significant digit of a JSON number token,
// saturated far beyond any double.
std::int64_t decimal_exponent(std::string_view t) {
  // Clamping after each digit keeps the accumulation far from overflow, however many exponent
  // digits the text holds.
  constexpr std::int64_t kFar = std::int64_t{1} << 40;
  std::size_t i = t.starts_with('-') ? 1 : 0;
  // For "0.00123e5" the first nonzero digit is the third after the point, so place is -3, and with
  // the exponent 5 the result is 2: the value is 123.
  std::int64_t place = 0;  // power of ten of the first significant digit
  bool found = false;
  std::int64_t integer_digits = 0;
  for (; i < t.size() && is_digit(t[i]); ++i) {
    if (!found && t[i] != '0') {
      found = true;
      integer_digits = 0;
    }
    if (found) ++integer_digits;
  }
  if (found) place = integer_digits - 1;
  if (i < t.size() && t[i] == '.') {
    for (std::int64_t k = 1; ++i < t.size() && is_digit(t[i]); ++k) {
      if (!found && t[i] != '0') {
        found = true;
        place = -k;
      }
    }
  }
  std::int64_t exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    const bool negative = i < t.size() && t[i] == '-';
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    for (; i < t.size(); ++i) exponent = std::min(kFar, exponent * 10 + (t[i] - '0'));
    if (negative) exponent = -exponent;
  }
  return place + exponent;
}

// A well-formed number token whose value a double can't hold (an
// underflow to zero is not one: nlohmann takes that as it is).
bool beyond_double_range(std::string_view token) {
  if (!is_json_number(token)) return false;
  double value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  // from_chars reports overflow and underflow with the same error, so the exponent tells them
  // apart: 1e309 gives 309 and counts, 1e-400 gives -400 and doesn't.
  return ec == std::errc::result_out_of_range && end == token.data() + token.size() && decimal_exponent(token) > 0;
}

// The numbers beyond a double's range, by their place among all numbers of
// the text (true: negative), and the text with each of them written as 0.
struct HugeNumberScan {
  std::map<std::size_t, bool> huge;
  std::string patched;
};

// For "[1,1e309,2]" the result is huge = {1: false} and patched = "[1,0,2]". When nothing is too
// large, patched stays empty and the caller must keep using the original text.
HugeNumberScan scan_huge_numbers(std::string_view text) {
  HugeNumberScan scan;
  std::size_t ordinal = 0, copied = 0, i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      // Strings are skipped whole, since digits inside them are no numbers to the parser and would
      // shift the count. A backslash also skips the byte after it, so an escaped quote doesn't end
      // the string.
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && !is_digit(c)) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    // Takes the longest run of number characters without checking its form. A malformed run such
    // as "1-2" is never replaced, so it reaches the parser unchanged and is refused there.
    while (i < text.size() && (is_digit(text[i]) || std::string_view("+-.eE").find(text[i]) != std::string_view::npos))
      ++i;
    const std::string_view token = text.substr(start, i - start);
    if (beyond_double_range(token)) {
      scan.huge.emplace(ordinal, token.starts_with('-'));
      scan.patched.append(text.substr(copied, start - copied));
      scan.patched += '0';
      copied = i;
    }
    // Counts every number, replaced or not, because the handler advances its own counter for each
    // number event.
    ++ordinal;
  }
  if (!scan.huge.empty()) scan.patched.append(text.substr(copied));
  return scan;
}

// Builds the value like nlohmann's DOM parser but refuses repeated keys.
class StrictSax : public nlohmann::json_sax<Json> {
 public:
  Json root;
  std::string error;
  // Numbers (by their place) that stand for a value beyond a double's range.
  const std::map<std::size_t, bool>* huge = nullptr;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return number(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return number(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override {
    error = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override {
    if (too_deep()) return false;
    if (!put(Json::object())) return false;
    stack_.push_back(last_);
    return true;
  }
  // The repeat check must come before the move, which empties k. The key then waits in key_ until
  // the next put() stores its value.
  bool key(string_t& k) override {
    Json* obj = stack_.back();
    if (obj->contains(k)) {
      error = "the key \"" + utf8::sanitize(k) + "\" is repeated";
      return false;
    }
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (too_deep()) return false;
    if (!put(Json::array())) return false;
    stack_.push_back(last_);
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  // Each numeric event has to come through here, whatever its type: a replaced number arrives as
  // an integer 0, and skipping one event would put later infinities in the wrong place.
  bool number(Json v) {
    if (huge != nullptr) {
      if (auto it = huge->find(numbers_++); it != huge->end()) {
        constexpr double kInfinity = std::numeric_limits<double>::infinity();
        return put(Json(it->second ? -kInfinity : kInfinity));
      }
    }
    return put(std::move(v));
  }
  bool too_deep() {
    // With 512 containers open, the next one is refused before it is added to the tree.
    if (stack_.size() < kJsonMaxDepth) return false;
    error = too_deep_reason();
    return true;
  }
  // Stores a value as the root, as the next array element or under the pending key, and leaves
  // last_ pointing at the stored copy, so that start_object and start_array can push it as the new
  // innermost container.
  bool put(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      last_ = &root;
    } else if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(v));
      last_ = &stack_.back()->back();
    } else {
      last_ = &((*stack_.back())[key_] = std::move(v));
    }
    return true;
  }
  // The open containers, outermost first, as pointers into root. They stay valid because only the
  // innermost one grows: an array that reallocates moves closed elements, never one that is on
  // this stack.
  std::vector<Json*> stack_;
  Json* last_ = nullptr;
  std::size_t numbers_ = 0;
  std::string key_;
};

}  // namespace

std::string json_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string json_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

Result<Json> json_parse_strict(std::string_view text, HugeNumbers huge) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return fail("the text starts with a byte-order mark");
  if (!utf8::is_valid(text)) return fail("the text is not valid UTF-8");
  if (holds_zero_byte(text)) return fail(kZeroByteReason);
  StrictSax sax;
  // Declared outside the branch because both the text view and the handler's pointer refer into it
  // during the parse.
  HugeNumberScan scan;
  if (huge == HugeNumbers::AsInfinity) {
    scan = scan_huge_numbers(text);
    if (!scan.huge.empty()) {
      sax.huge = &scan.huge;
      text = scan.patched;
    }
  }
  bool ok = false;
  try {
    // The last argument makes the parser refuse anything but white space after the value. Without
    // a huge-number table, a literal such as 1e309 ends in parse_error.
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!ok) return fail(sax.error.empty() ? "the text is not JSON" : sax.error);
  return std::move(sax.root);
}

Result<Json> json_parse_lenient(std::string_view text) {
  if (holds_zero_byte(text)) return fail(kZeroByteReason);
  bool too_deep = false;
  // `depth` counts the arrays and objects already open around the event.
  const auto callback = [&](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= kJsonMaxDepth)
      too_deep = true;
    // Once the limit is hit, every later event is discarded too, so the tree stops growing while
    // the parser reads on. The flag is checked after the parse, since discarding alone raises no
    // error.
    return !too_deep;
  };
  try {
    Json v = Json::parse(text.begin(), text.end(), callback);
    if (too_deep) return fail(too_deep_reason());
    return v;
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

std::optional<Json> json_parse(std::string_view text) {
  Result<Json> value = json_parse_lenient(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::string json_quote(std::string_view text) { return json_compact(Json(std::string(text))); }

}  // namespace tessaron
