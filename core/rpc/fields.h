#pragma once
// Reading fields of a peer's JSON: a key of the wrong kind counts as absent.
#include <cstdint>
#include <optional>

#include "core/json.h"

namespace tessaron::rpc_fields {

// The value under `key`, or null when `object` isn't an object or lacks it.
inline const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A non-negative JSON integer; never one written with a fraction or an
// exponent (the reader makes those floats).
inline std::optional<std::uint64_t> non_negative_integer(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace tessaron::rpc_fields
