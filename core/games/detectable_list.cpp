#include "core/games/detectable_list.h"

#include <limits>

#include "core/games/matcher.h"
#include "core/http_agent.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/panic.h"
#include "core/settings.h"
#include "core/thread.h"
#include "core/url.h"
#include "core/utf8.h"

namespace tessaron::games {
namespace {

constexpr const char* kTarget = "tessaron_native";

// Callers append paths that begin with a slash, so one left on the origin would be doubled.
std::string_view trim_slashes(std::string_view origin) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return origin;
}

std::string status_error(long status) { return "The request failed (HTTP " + std::to_string(status) + ")"; }

// The agent of the list: the shared settings, with the body bound by the
// reader below rather than by the client, so that an overlong list is cut
// and fails as JSON.
http::Client list_agent() {
  http::ClientOptions options = http_agent_options();
  options.max_body_bytes = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return http::Client(options);
}

}  // namespace

std::optional<std::string> join_api_base(std::string_view origin, std::string_view base_url) {
  Result<Url> o = Url::parse(origin);
  Result<Url> b = Url::parse(base_url);
  if (!o || !b || !o->has_host() || !b->has_host()) return std::nullopt;
  // Equal schemes keep a discovered base from moving an https origin to plain http.
  if (o->scheme() != b->scheme()) return std::nullopt;
  const std::string origin_host = o->hostname();
  const std::string base_host = b->hostname();
  // An empty origin host would make every host ending in '.' a subdomain.
  if (origin_host.empty() || base_host.empty()) return std::nullopt;
  // The added dot makes the match stop at a label boundary: for origin host "b.c", "a.b.c" is
  // accepted and "ab.c" is not.
  if (base_host != origin_host && !base_host.ends_with("." + origin_host)) return std::nullopt;
  if (!b->username().empty() || !b->password().empty()) return std::nullopt;
  return default_api_base(b->href());
}

std::string api_base_url(std::string_view origin, http::Client& agent) {
  const std::string trimmed(trim_slashes(origin));
  const std::string fallback = default_api_base(trimmed);
  http::Request request;
  request.url = trimmed + "/.well-known/tessaron/client";
  std::string body;
  bool overflow = false;
  http::StreamHandlers handlers;
  handlers.on_head = [](const http::Response& head) { return head.status < 400; };
  handlers.on_body = [&](std::string_view chunk) {
    if (chunk.size() > kDiscoveryBodyLimit - body.size()) {
      overflow = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  Result<http::Response> answer = agent.send_streaming(request, handlers);
  if (overflow) {
    LOG_WARN(kTarget, "API discovery: the answer is larger than {} bytes, using the default API base",
             kDiscoveryBodyLimit);
    return fallback;
  }
  if (!answer || answer->stopped || answer->status >= 400) return fallback;
  std::optional<Json> document = json_parse(body);
  if (!document || !document->is_object()) return fallback;
  auto api = document->find("api");
  if (api == document->end() || !api->is_object()) return fallback;
  auto base = api->find("baseUrl");
  if (base == api->end() || !base->is_string()) return fallback;
  return join_api_base(trimmed, base->get<std::string>()).value_or(fallback);
}

Result<Json> fetch_detectable_games(std::string_view origin) {
  http::Client agent = list_agent();
  const std::string base = api_base_url(origin, agent);
  http::Request request;
  request.url = base + "/applications/detectable";
  std::string body;
  long status = 0;
  http::StreamHandlers handlers;
  // The handlers hold references to this function's locals, so they are valid only during the call
  // below. Returning false for 400 and above declines the body, and the error text is made from
  // the status alone.
  handlers.on_head = [&status](const http::Response& head) {
    status = head.status;
    return status < 400;
  };
  handlers.on_body = [&body](std::string_view chunk) {
    // The body never grows past the limit, so this subtraction can't wrap. With 10 bytes of room
    // and a chunk of 16, the first 10 are kept and false is returned to stop the transfer.
    const std::size_t room = kListBodyLimit - body.size();
    body.append(chunk.substr(0, std::min(room, chunk.size())));
    return body.size() < kListBodyLimit;
  };
  Result<http::Response> answer = agent.send_streaming(request, handlers);
  if (!answer) return fail(answer.error());
  if (answer->status >= 400) return fail(status_error(answer->status));
  // A body cut at the limit may end inside a character, in which case it is turned down here
  // before the JSON parser sees it.
  if (!utf8::is_valid(body)) return fail("The response isn't UTF-8 text");
  Result<Json> list = json_parse_lenient(body);
  if (!list) return list;
  if (!list->is_array()) return fail("The detectable games list isn't a list");
  return list;
}

Json load_detectable_games(std::string_view origin, const fs::path& config_dir) {
  const fs::path cache = config_dir / "detectable-games.json";
  Result<Json> fetched = fetch_detectable_games(origin);
  if (fetched) {
    // A failed save only costs the fallback of a later run.
    if (create_private_dirs(config_dir))
      (void)write_file_atomic(cache, config_dir / "detectable-games.json.tmp", json_compact(*fetched));
    return std::move(*fetched);
  }
  LOG_WARN(kTarget, "using the saved games list: {}", fetched.error());
  // A missing or unreadable cache and one that doesn't parse both fall through to the empty array.
  if (Result<std::string> saved = read_file(cache)) {
    if (Result<Json> list = json_parse_lenient(*saved)) return std::move(*list);
  }
  LOG_WARN(kTarget, "game detection is off: no games list");
  return Json::array();
}

GameMatcher load_game_matcher(std::string_view origin, const fs::path& config_dir) {
  GameMatcher matcher;
  {
    const Json list = load_detectable_games(origin, config_dir);
    matcher = build_game_matcher(list);
  }
  // The parsed list takes ten times its text; without this its pages stay
  // with the allocator for the rest of the run.
  release_free_heap();
  LOG_INFO(kTarget, "game detection: {} games known", matcher.games);
  return matcher;
}

void games_loader_thread(std::string origin, GameSinks sinks) {
  GameMatcher matcher = load_game_matcher(origin, config_dir());
  // Nobody stops the scan: it runs until the process ends.
  (void)spawn_game_detection(std::move(matcher), std::move(sinks.games), std::move(sinks.streaming));
}

void spawn_games_loader(std::string origin, GameSinks sinks) {
  Status started = spawn_detached("detectable-games", [origin = std::move(origin), sinks = std::move(sinks)]() mutable {
    games_loader_thread(std::move(origin), std::move(sinks));
  });
  if (!started) TESSARON_PANIC("thread");
}

}  // namespace tessaron::games
