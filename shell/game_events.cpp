/*
 * Connects the game scan to the event loop: each sink captures its own copy of the proxy and moves
 * the list it receives into an event.
 */
#include "shell/game_events.h"

namespace tessaron {

games::GameSinks game_event_sinks(const EventProxy& proxy) {
  games::GameSinks sinks;
  sinks.games = [proxy](std::vector<RunningGame> games) { (void)proxy.post(ev::GamesRunning{std::move(games)}); };
  sinks.streaming = [proxy](std::vector<std::string> names) {
    (void)proxy.post(ev::StreamingPrograms{std::move(names)});
  };
  return sinks;
}

void spawn_games_loader(EventProxy proxy, std::string origin) {
  games::spawn_games_loader(std::move(origin), game_event_sinks(proxy));
}

}  // namespace tessaron
