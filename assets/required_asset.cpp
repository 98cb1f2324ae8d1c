/*
 * Turns a lookup that may miss into one that can't return without the asset's bytes.
 */
#include <string>

#include "assets/assets.h"
#include "core/panic.h"

namespace tessaron {

std::string_view required_asset(std::string_view name) {
  const std::optional<std::string_view> data = asset(name);
  TESSARON_INVARIANT(data.has_value(), std::string(name) + " is not embedded");
  return *data;
}

}  // namespace tessaron
