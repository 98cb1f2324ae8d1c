/*
 * Reads and writes JSON through nlohmann, with one nesting limit for both readers. Strict reading
 * checks the raw bytes, then has the parser send events to StrictSax, which builds the tree itself
 * and can so refuse a repeated key the moment it arrives. Lenient reading leaves the building to
 * the library and only watches the depth through a callback. Library exceptions become a failed
 * Result in both.
 */
#include "core/json.h"

#include <vector>

#include <fmt/format.h>

#include "core/utf8.h"

namespace tessaron {
namespace {

std::string too_deep_reason() { return fmt::format("the text is nested deeper than {} levels", kJsonMaxDepth); }

// Builds the value like nlohmann's DOM parser but refuses repeated keys.
class StrictSax : public nlohmann::json_sax<Json> {
 public:
  Json root;
  std::string error;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { error = "binary values are not JSON"; return false; }
  bool start_object(std::size_t) override {
    if (too_deep()) return false;
    if (!put(Json::object())) return false;
    stack_.push_back(last_);
    return true;
  }
  bool key(string_t& k) override {
    // The check belongs here, before the value arrives, because the assignment in put would
    // silently replace the earlier one.
    Json* obj = stack_.back();
    if (obj->contains(k)) {
      error = "the key \"" + utf8::sanitize(k) + "\" is repeated";
      return false;
    }
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { stack_.pop_back(); return true; }
  bool start_array(std::size_t) override {
    if (too_deep()) return false;
    if (!put(Json::array())) return false;
    stack_.push_back(last_);
    return true;
  }
  bool end_array() override { stack_.pop_back(); return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  // The stack holds the containers already open: with 511 open one more may start, with 512 it is
  // refused.
  bool too_deep() {
    if (stack_.size() < kJsonMaxDepth) return false;
    error = too_deep_reason();
    return true;
  }
  // Stores v as the root, at the end of the open array or under the latest key, and leaves last_
  // at its final place so that a container can be pushed from there.
  bool put(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      last_ = &root;
    } else if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(v));
      last_ = &stack_.back()->back();
    } else {
      // In {"a":{"b":1}} key_ is used for "a" when the inner object opens, before "b" overwrites
      // it.
      last_ = &((*stack_.back())[key_] = std::move(v));
    }
    return true;
  }
  // These point into the tree under root. They stay valid because only the innermost container
  // grows, and elements moved by that growth are already closed.
  std::vector<Json*> stack_;
  Json* last_ = nullptr;
  std::string key_;
};

}  // namespace

std::string json_compact(const Json& value) {
  // An indent of -1 keeps everything on one line, and false writes non-ASCII characters as they
  // are instead of as escapes.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<Json> json_parse_strict(std::string_view text) {
  // Needs its own test, as a byte-order mark is valid UTF-8 and would pass the next one.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return fail("the text starts with a byte-order mark");
  if (!utf8::is_valid(text)) return fail("the text is not valid UTF-8");
  StrictSax sax;
  bool ok = false;
  try {
    // The final true makes anything but white space after the value an error.
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!ok) return fail(sax.error.empty() ? "the text is not JSON" : sax.error);
  return std::move(sax.root);
}

Result<Json> json_parse_lenient(std::string_view text) {
  bool too_deep = false;
  // `depth` counts the arrays and objects already open around the event.
  const auto callback = [&](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= kJsonMaxDepth)
      too_deep = true;
    return !too_deep;
  };
  try {
    Json v = Json::parse(text.begin(), text.end(), callback);
    // A false from the callback only discards values while the parser reads on, so the flag must
    // be checked even after a parse without an exception.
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
