/*
 * Turns a source id's text into a live source: portal ids are tried first, and any other id is
 * split into kind and number before the backend is asked.
 */
#include "capture/source.h"

#include "capture/pipewire_source.h"
#include "core/decimal.h"

namespace tessaron::capture {

std::optional<std::uint32_t> parse_source_number(std::string_view text) {
  return parse_decimal_as<std::uint32_t>(text);
}

std::optional<SourceId> parse_source_id(std::string_view id) {
  auto colon = id.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view kind = id.substr(0, colon);
  SourceId out;
  if (kind == "window") {
    out.kind = SourceKind::Window;
  } else if (kind == "screen") {
    out.kind = SourceKind::Screen;
  } else {
    return std::nullopt;
  }
  auto number = parse_source_number(id.substr(colon + 1));
  // With "window:12:3" the number text is "12:3", which isn't a decimal, so the id as a whole is
  // refused.
  if (!number) return std::nullopt;
  out.number = *number;
  return out;
}

std::unique_ptr<FrameSource> resolve_source(CaptureBackend& backend, std::string_view id) {
  if (parse_portal_source_id(id)) return open_portal_source(id);
  auto parsed = parse_source_id(id);
  if (!parsed) return nullptr;
  return backend.open(*parsed);
}

}  // namespace tessaron::capture
