#pragma once
// The shell's end of game detection: the scan's two sinks post their lists
// to the event loop, each through a proxy clone of its own; a post after
// the loop has ended is dropped and the scan goes on.
#include <string>

#include "core/games/detectable_list.h"
#include "shell/event_proxy.h"

namespace tessaron {

// Sinks that post ShellEvent GamesRunning and StreamingPrograms.
games::GameSinks game_event_sinks(const EventProxy& proxy);

// Starts the "detectable-games" thread for `origin` (the web-app origin),
// which starts the "game-detection" scan. Returns at once. When either
// thread can't start, the process ends through the panic path.
void spawn_games_loader(EventProxy proxy, std::string origin);

}  // namespace tessaron
