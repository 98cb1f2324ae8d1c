#pragma once
// Reading the fields of a message a page posted, parsed as JSON: no field
// is trusted to exist or to have its type.
#include <optional>
#include <string>

#include "core/json.h"

namespace tessaron {

// A key of a message object, or null when the message isn't an object or
// lacks the key.
const Json* message_field(const Json& message, const char* key);
// The key's text; none when it is missing or not a JSON string.
std::optional<std::string> message_text(const Json& message, const char* key);

}  // namespace tessaron
