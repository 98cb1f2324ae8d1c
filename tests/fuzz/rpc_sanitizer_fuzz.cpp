// The activity sanitiser on any JSON a client sends: what comes out has only
// known keys of their kinds, texts within their limits, the connection's
// client id, and button links that are http or https and read back as
// themselves.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/rpc/sanitizer.h"
#include "core/url.h"
#include "core/utf8.h"

namespace {

using tessaron::Json;
constexpr std::string_view kClient = "123456789012345678";

void require(bool condition) {
  if (!condition) abort();
}

void require_text(const Json& object, const char* key, std::size_t limit) {
  if (!object.contains(key)) return;
  const Json& value = object.at(key);
  require(value.is_string());
  const auto& text = value.get_ref<const std::string&>();
  require(!text.empty() && tessaron::utf8::is_valid(text) && tessaron::utf8::length(text) <= limit);
}

void require_keys(const Json& object, const std::set<std::string>& known) {
  require(object.is_object() && !object.empty());
  for (const auto& [key, value] : object.items()) require(known.contains(key));
}

bool is_web_link(const std::string& text) {
  const auto url = tessaron::Url::parse(text);
  return url && (url->scheme() == "http" || url->scheme() == "https") && url->href() == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = tessaron::json_parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!input) return 0;
  const auto activity = tessaron::sanitize_activity(*input, kClient);
  require(activity.has_value() == input->is_object());
  if (!activity) return 0;
  const Json& a = *activity;

  require_keys(a, {"application_id", "type", "flags", "name", "details", "state", "status_display_type", "timestamps",
                   "assets", "party", "buttons", "metadata"});
  require(a.at("application_id") == kClient);
  const auto type = a.at("type").get<std::uint64_t>();
  require(type == 0 || type == 2 || type == 3 || type == 5);
  require(a.at("flags") == 0 || a.at("flags") == 1);
  for (const char* key : {"name", "details", "state"}) require_text(a, key, 128);
  if (a.contains("status_display_type")) require(a.at("status_display_type").get<std::uint64_t>() < 3);
  if (a.contains("timestamps")) {
    require_keys(a.at("timestamps"), {"start", "end"});
    for (const auto& [key, value] : a.at("timestamps").items()) require(value.is_number_unsigned());
  }
  if (a.contains("assets")) {
    const Json& assets = a.at("assets");
    require_keys(assets, {"large_image", "small_image", "large_text", "small_text"});
    require_text(assets, "large_image", 300);
    require_text(assets, "small_image", 300);
    require_text(assets, "large_text", 128);
    require_text(assets, "small_text", 128);
  }
  if (a.contains("party")) {
    const Json& party = a.at("party");
    require_keys(party, {"id", "size"});
    require_text(party, "id", 128);
    if (party.contains("size")) {
      const Json& s = party.at("size");
      require(s.is_array() && s.size() == 2 && s[0] <= s[1] && s[1] < 1000000);
    }
  }
  require(a.contains("buttons") == a.contains("metadata"));
  if (a.contains("buttons")) {
    const Json& labels = a.at("buttons");
    const Json& links = a.at("metadata").at("button_urls");
    require(labels.is_array() && links.is_array() && labels.size() == links.size());
    require(!labels.empty() && labels.size() <= 2);
    for (const Json& label : labels) {
      require(label.is_string() && tessaron::utf8::length(label.get_ref<const std::string&>()) <= 32);
    }
    for (const Json& link : links) require(link.is_string() && is_web_link(link.get<std::string>()));
  }

  const auto text = tessaron::json_compact(a);
  const auto reread = tessaron::json_parse_strict(text);
  require(reread.ok() && *reread == a);
  return 0;
}
