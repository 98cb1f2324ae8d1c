/*
 * Decides by parsed URL, not by raw text, where a link may lead. Navigation, external opening and
 * deep links each have their own entry point, and they share the origin comparison and the route
 * tables. A deep link is split into segments, checked, rebuilt under the configured origin and
 * then put through the same navigation test as any other page.
 */
#include "core/links.h"

#include <algorithm>
#include <vector>

namespace tessaron {
namespace {

// Counts the leading word too: channels/@me/1/2 is the longest form.
constexpr std::size_t kMaxDeepLinkSegments = 4;
constexpr std::size_t kMaxSegmentBytes = 64;

bool matches_any(std::string_view path, std::span<const RouteEntry> routes) {
  return std::any_of(routes.begin(), routes.end(), [&](const RouteEntry& e) { return route_matches(path, e); });
}

// A URL "has" the configured origin only through a tuple origin: an opaque
// one serialises as "null", which must never count as a match.
bool has_origin(const Url& url, std::string_view origin) { return url.has_tuple_origin() && url.origin() == origin; }

// Leaving out ".", "%", "?" and "#" means a joined segment can't climb the path, hide an encoded
// byte or start a query or fragment.
bool segment_char_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

bool route_matches(std::string_view path, const RouteEntry& entry) {
  // The slash test keeps "/app" from matching "/application", and the size test before it keeps
  // the index in range. "/invite/" already counts as a sub-path.
  if (path.size() > entry.route.size() && path.substr(0, entry.route.size()) == entry.route &&
      path[entry.route.size()] == '/') {
    return true;
  }
  return !entry.sub_paths_only && path == entry.route;
}

bool is_auth_route(const Url& url, std::string_view origin) {
  return has_origin(url, origin) && matches_any(url.pathname(), auth_routes);
}

bool may_navigate_in_app(std::string_view text, std::string_view origin) {
  auto url = Url::parse(text);
  if (!url) return false;
  // Must precede the origin test, which about:blank would fail because its origin is opaque.
  if (url->scheme() == "about" && url->pathname() == "blank") return true;
  if (!has_origin(*url, origin)) return false;
  // The origin ignores a user name and password, but the page's own
  // relative requests would carry them and fail.
  if (!url->username().empty() || !url->password().empty()) return false;
  if (is_auth_route(*url, origin)) return false;
  const std::string path = url->pathname();
  return path == "/" || matches_any(path, in_app_routes);
}

bool may_open_externally(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return false;
  if (url->scheme() == "http" || url->scheme() == "https") {
    return url->username().empty() && url->password().empty() && !url->hostname().empty();
  }
  return url->scheme() == "mailto";
}

bool deep_link_segments_valid(std::span<const std::string> segments) {
  return std::all_of(segments.begin(), segments.end(), [](const std::string& s) {
    if (s.empty() || s.size() > kMaxSegmentBytes) return false;
    return s == "@me" || std::all_of(s.begin(), s.end(), segment_char_ok);
  });
}

std::optional<std::string> external_link_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because a plain char may be negative for bytes from 0x80 up and would then pass
    // for a control character.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return std::nullopt;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80)
      return std::nullopt;
  }
  if (!may_open_externally(text)) return std::nullopt;
  // The parse can't fail here: may_open_externally has just accepted the same text.
  return Url::parse(text)->href();
}

std::optional<std::string> deep_link_target(std::string_view link, std::string_view origin) {
  auto url = Url::parse(link);
  if (!url || url->scheme() != "tessaron") return std::nullopt;

  std::vector<std::string> segments;
  if (url->has_host()) segments.push_back(url->hostname());
  const std::string path = url->pathname();
  // Empty pieces from doubled or trailing slashes are dropped. The last piece ends at path.size(),
  // which puts start past the end and stops the loop.
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) segments.push_back(path.substr(start, end - start));
    start = end + 1;
  }

  const std::string app = std::string(origin) + "/app";
  // Whatever follows "app" is ignored, so these links open the start page without any segment
  // check.
  if (segments.empty() || segments.front() == "app") return app;
  const std::string& first = segments.front();
  if (first != "channels" && first != "invite" && first != "template" && first != "gift") return std::nullopt;
  if (segments.size() > kMaxDeepLinkSegments || !deep_link_segments_valid(segments)) return std::nullopt;

  std::string target(origin);
  for (const auto& s : segments) target += "/" + s;
  // "invite", "template" and "gift" alone are no page of the app; only a
  // page the main view keeps is a target.
  if (!may_navigate_in_app(target, origin)) return std::nullopt;
  return target;
}

std::optional<std::string> url_origin_text(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return std::nullopt;
  return url->origin();
}

}  // namespace tessaron
