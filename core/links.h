#pragma once
// Where a URL may go: which navigations stay in the main web view, which
// links may be handed to the user's default program, where a deep link
// "tessaron:..." leads, and the origin of a sender. Pure functions: a text
// that does not parse as a URL gets the negative answer.
//
// `origin` parameters take the configured web-app origin (Settings.origin)
// in its serialised form, e.g. "https://app.tessaron.chat".
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/url.h"

namespace tessaron {

struct RouteEntry {
  bool sub_paths_only;
  std::string_view route;
};

// Pages of the web app that the main web view may show.
inline constexpr std::array<RouteEntry, 19> in_app_routes{{
    {false, "/app"},
    {false, "/channels"},
    {true, "/invite"},
    {true, "/template"},
    {true, "/gift"},
    {false, "/login"},
    {false, "/register"},
    {false, "/reset"},
    {false, "/verify"},
    {true, "/connections"},
    {false, "/settings"},
    {false, "/store"},
    {false, "/shop"},
    {false, "/discovery"},
    {false, "/guild-discovery"},
    {false, "/activity"},
    {false, "/library"},
    {false, "/quests"},
    {false, "/message-requests"},
}};

// Pages of the origin that belong in the user's browser.
inline constexpr std::array<RouteEntry, 3> auth_routes{{
    {true, "/oauth2"},
    {false, "/authorize"},
    {false, "/developers"},
}};

// The path starts with the route and "/", or (without the sub-paths-only
// flag) equals it. Exact bytes: no case folding, no decoding.
bool route_matches(std::string_view path, const RouteEntry& entry);

// True when the main web view may load `url` itself: about:blank, or a page
// of exactly `origin`, without user name or password, that is an in-app
// route (or "/") and no auth route.
bool may_navigate_in_app(std::string_view url, std::string_view origin);

// True when `url` has exactly `origin` and its path is an auth route.
bool is_auth_route(const Url& url, std::string_view origin);

// True for http and https URLs with a host and no credentials, and for any
// mailto: URL.
bool may_open_externally(std::string_view url);

// What is handed to the user's default program for `url`: the URL as the
// parser writes it, when `may_open_externally` accepts it and the text has
// no control character (C0, DEL or C1) anywhere; the parser would drop a
// tab or line break silently, and a text carrying one is not a link a
// person chose. Nothing otherwise.
std::optional<std::string> external_link_text(std::string_view url);

// The page URL that a deep link leads to, or nothing when it is not a
// usable deep link. Every answer starts with `origin` and "/".
std::optional<std::string> deep_link_target(std::string_view link, std::string_view origin);

// Every segment is 1 to 64 bytes and is "@me" or only ASCII letters,
// digits, "-" and "_".
bool deep_link_segments_valid(std::span<const std::string> segments);

// The origin's serialisation ("null" for URLs without a tuple origin), or
// nothing when `url` does not parse.
std::optional<std::string> url_origin_text(std::string_view url);

}  // namespace tessaron
