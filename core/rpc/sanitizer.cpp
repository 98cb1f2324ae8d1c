/*
 * Builds a fresh activity object by picking known keys out of a client's JSON, so a key it doesn't
 * look for is dropped, not passed through. A field of the wrong kind is left out or falls back to
 * a default; only an activity that isn't an object fails as a whole. Nested groups are filled in
 * an object of their own first and attached only when something was kept, so the result holds no
 * empty group. No state is kept between calls.
 */
#include "core/rpc/sanitizer.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/rpc/fields.h"
#include "core/url.h"
#include "core/utf8.h"

namespace tessaron {
namespace {

constexpr std::size_t kTextLimit = 128;
constexpr std::size_t kImageLimit = 300;
constexpr std::size_t kLabelLimit = 32;
constexpr std::size_t kLinkBytes = 512;
constexpr std::uint64_t kPartyLimit = 1000000;
constexpr double kMillisecondsFrom = 1e11;

using rpc_fields::member;
using rpc_fields::non_negative_integer;

// Trimmed of Unicode white space and cut to `limit` scalar values; the cut
// comes after the trim, so a kept text may end in a blank.
std::optional<std::string> kept_text(const Json* value, std::size_t limit) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view trimmed = utf8::trim_white_space(value->get_ref<const std::string&>());
  // Text made of blanks alone counts as absent, so a kept text is never empty.
  if (trimmed.empty()) return std::nullopt;
  return utf8::truncate(trimmed, limit);
}

// Leaves the key out altogether when no text is kept; it never writes null or an empty string.
void copy_text(Json& out, const Json& in, const char* key, std::size_t limit) {
  if (auto text = kept_text(member(in, key), limit)) out[key] = std::move(*text);
}

// Unix milliseconds; values below 1e11 are taken as seconds.
std::optional<std::uint64_t> kept_timestamp(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  double t = value->get<double>();
  if (!std::isfinite(t) || t <= 0) return std::nullopt;
  // 1700000000 becomes 1700000000000, while 1700000000000 is above the threshold already and stays
  // as it is.
  if (t < kMillisecondsFrom) t *= 1000;
  t = std::round(t);  // halves away from zero
  // 2^64 is exact as a double; anything from there on saturates.
  if (t >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  // In range only because of the checks above: converting a double that is negative, not finite or
  // too large for the target type is undefined.
  return static_cast<std::uint64_t>(t);
}

// The result is 0, 2, 3 or 5. A missing, negative or fractional type also gives 0, so the output
// has a type in every case.
std::uint64_t activity_type(const Json* value) {
  auto type = non_negative_integer(value);
  if (!type) return 0;
  switch (*type) {
    case 2:
    case 3:
    case 5: return *type;
    default: return 0;
  }
}

std::optional<Json> party_size(const Json* value) {
  if (value == nullptr || !value->is_array() || value->size() != 2) return std::nullopt;
  auto current = non_negative_integer(&(*value)[0]);
  auto maximum = non_negative_integer(&(*value)[1]);
  // The pair is kept or dropped whole: [2, 5] and [0, 0] pass, [5, 2] and [1, 1000000] don't.
  if (!current || !maximum || *maximum < *current || *maximum >= kPartyLimit) return std::nullopt;
  return Json::array({*current, *maximum});
}

}  // namespace

std::optional<ActivityButton> sanitize_button(const Json& button) {
  if (!button.is_object()) return std::nullopt;
  auto label = kept_text(member(button, "label"), kLabelLimit);
  if (!label) return std::nullopt;
  const Json* link = member(button, "url");
  if (link == nullptr || !link->is_string()) return std::nullopt;
  const std::string& text = link->get_ref<const std::string&>();
  // Measured in bytes of the client's text, before parsing; the serialised link that goes out
  // isn't measured again.
  if (text.size() > kLinkBytes) return std::nullopt;
  auto url = Url::parse(text);
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) return std::nullopt;
  // The link handed on is the parser's form, not the client's text, so what was checked is what is
  // used.
  return ActivityButton{std::move(*label), url->href()};
}

std::optional<Json> sanitize_activity(const Json& activity, std::string_view client_id) {
  if (!activity.is_object()) return std::nullopt;
  Json out = Json::object();
  out["application_id"] = std::string(client_id);
  out["type"] = activity_type(member(activity, "type"));
  const Json* instance = member(activity, "instance");
  // Only a JSON true sets it; the number 1 or the text "true" leaves 0.
  out["flags"] = (instance != nullptr && instance->is_boolean() && instance->get<bool>()) ? 1 : 0;
  for (const char* key : {"name", "details", "state"}) copy_text(out, activity, key, kTextLimit);

  // Kept for 0, 1 and 2. Unlike "type" it has no default, so any other value leaves the key out.
  if (auto display = non_negative_integer(member(activity, "status_display_type")); display && *display < 3)
    out["status_display_type"] = *display;

  if (const Json* in = member(activity, "timestamps"); in != nullptr && in->is_object()) {
    Json timestamps = Json::object();
    // Each is kept or dropped on its own, so one may stand without the other.
    for (const char* key : {"start", "end"})
      if (auto t = kept_timestamp(member(*in, key))) timestamps[key] = *t;
    if (!timestamps.empty()) out["timestamps"] = std::move(timestamps);
  }

  if (const Json* in = member(activity, "assets"); in != nullptr && in->is_object()) {
    Json assets = Json::object();
    copy_text(assets, *in, "large_image", kImageLimit);
    copy_text(assets, *in, "small_image", kImageLimit);
    copy_text(assets, *in, "large_text", kTextLimit);
    copy_text(assets, *in, "small_text", kTextLimit);
    if (!assets.empty()) out["assets"] = std::move(assets);
  }

  if (const Json* in = member(activity, "party"); in != nullptr && in->is_object()) {
    Json party = Json::object();
    copy_text(party, *in, "id", kTextLimit);
    if (auto size = party_size(member(*in, "size"))) party["size"] = std::move(*size);
    if (!party.empty()) out["party"] = std::move(party);
  }

  if (const Json* in = member(activity, "buttons"); in != nullptr && in->is_array()) {
    // Two parallel lists: entry i of one belongs to entry i of the other, so both must grow
    // together.
    Json labels = Json::array(), links = Json::array();
    // Only the first two are tried; a refused one is not replaced by a later one.
    for (std::size_t i = 0; i < in->size() && i < 2; ++i) {
      // With a refused first button and two good ones after it, just the second comes out.
      if (auto button = sanitize_button((*in)[i])) {
        labels.push_back(std::move(button->label));
        links.push_back(std::move(button->url));
      }
    }
    if (!labels.empty()) {
      // Labels and links part ways here: the labels go under "buttons", the links under "metadata"
      // as "button_urls", in the same order.
      out["buttons"] = std::move(labels);
      out["metadata"] = Json{{"button_urls", std::move(links)}};
    }
  }
  return out;
}

}  // namespace tessaron
