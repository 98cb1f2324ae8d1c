/*
 * Looks fields up without throwing on bad input; message_text builds on message_field, so a
 * non-object message also ends as none.
 */
#include "shell/message_fields.h"

namespace tessaron {

const Json* message_field(const Json& message, const char* key) {
  if (!message.is_object()) return nullptr;
  auto it = message.find(key);
  // Points into `message`, so it mustn't outlive it.
  return it == message.end() ? nullptr : &*it;
}

std::optional<std::string> message_text(const Json& message, const char* key) {
  const Json* value = message_field(message, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace tessaron
