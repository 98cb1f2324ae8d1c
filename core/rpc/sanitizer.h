#pragma once
// The activity sanitiser: builds the Activity that the shell and the page
// see from the free JSON a rich-presence client sends. Only known keys, each
// of its type; texts trimmed and cut by Unicode scalar values; timestamps in
// milliseconds; button links parsed and limited to http and https. Pure.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace tessaron {

struct ActivityButton {
  std::string label;
  std::string url;  // the parser's serialisation

  bool operator==(const ActivityButton&) const = default;
};

// The sanitised activity, an object with at least "application_id" (the
// connection's client id), "flags" and "type"; none when `activity` is not
// an object.
std::optional<Json> sanitize_activity(const Json& activity, std::string_view client_id);

// One element of the client's "buttons"; none when it has no kept label or
// no http(s) link of at most 512 bytes.
std::optional<ActivityButton> sanitize_button(const Json& button);

}  // namespace tessaron
