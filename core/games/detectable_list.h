#pragma once
// The detectable-applications list: API-base discovery under the web-app
// origin, the download of the list, its cached copy in the config folder
// ("detectable-games.json"), and the loader thread that builds the matcher
// and starts the game scan. One pass per run; the list is never refreshed
// while the program runs.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs.h"
#include "core/games/detection.h"
#include "core/http.h"
#include "core/json.h"
#include "core/result.h"

namespace tessaron::games {

// The list body is read up to this many bytes; what follows is not read.
inline constexpr std::uint64_t kListBodyLimit = 40ull << 20;

// The discovery document names one URL; 16 KiB is ample for it, and a
// longer answer is not read on.
inline constexpr std::size_t kDiscoveryBodyLimit = 16 * 1024;

// The API base for `origin`: the base URL that "/.well-known/tessaron/client"
// names at "/api/baseUrl" when join_api_base accepts it, else the origin's
// own "/api/v9" (with a warning when the document is over
// kDiscoveryBodyLimit). Never fails; blocks for the request.
std::string api_base_url(std::string_view origin, http::Client& agent);

// The API base for a discovered base URL, or none unless it has the
// origin's scheme, the origin's host or a subdomain of it (any port), and no
// user name or password.
std::optional<std::string> join_api_base(std::string_view origin, std::string_view base_url);

// GET <api base>/applications/detectable, with one agent for both requests.
// Answers the JSON array, or the reason it could not be had. Blocks.
Result<Json> fetch_detectable_games(std::string_view origin);

// The list to use this run: the fetched one (then saved to the cache file
// through a temporary file and a rename), else the cached copy, else an
// empty array; both fallbacks are logged as warnings. Blocks.
Json load_detectable_games(std::string_view origin, const fs::path& config_dir);

// Loads the list, builds the matcher from it and logs how many games it
// knows; the list itself is dropped, and its heap given back to the
// system, before the answer. Blocks.
GameMatcher load_game_matcher(std::string_view origin, const fs::path& config_dir);

struct GameSinks {
  GamesSink games;
  StreamingSink streaming;
};

// The body of "detectable-games": load_game_matcher with config_dir() of
// the settings, then start the game scan and leave it running.
void games_loader_thread(std::string origin, GameSinks sinks);

// Starts the detached thread "detectable-games". Panics with "thread" when
// it can't be made.
void spawn_games_loader(std::string origin, GameSinks sinks);

}  // namespace tessaron::games
