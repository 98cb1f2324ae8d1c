/*
 * Wraps getenv in lookups that return an optional: env_raw copies the value, and the text,
 * non-empty and flag checks build on it.
 */
#include "core/env.h"

#include <cstdlib>

#include "core/utf8.h"

namespace tessaron {

std::optional<std::string> env_raw(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // Copied because a later change to the environment may overwrite the storage getenv points to.
  return std::string(v);
}

std::optional<std::string> env_text(const char* name) {
  auto v = env_raw(name);
  if (v && !utf8::is_valid(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> env_nonempty(const char* name) {
  auto v = env_raw(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

bool env_flag_is_one(const char* name) {
  const auto v = env_text(name);
  return v && *v == "1";
}

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace tessaron
