#pragma once
// Detected games in the activity store: each running game has one entry
// "game-<id>" holding the activity message last sent for it. A game is sent
// once, with the first running-games list that holds it, and cleared (an
// "activity" null message) with the first list that no longer does.
#include <map>
#include <string>
#include <vector>

#include "core/games/running_game.h"
#include "core/json.h"

namespace tessaron {

// The store keys that begin with "game-" and are not in `current`, in the
// store's order.
std::vector<std::string> stale_game_keys(const std::map<std::string, Json>& store,
                                         const std::vector<std::string>& current);

// Brings the store's game entries in line with `games` (the full list, in
// the order the scan gave it) and answers the messages to send on channel
// "activity": first the removals, then the additions.
std::vector<Json> sync_game_activities(std::map<std::string, Json>& store, const std::vector<RunningGame>& games);

}  // namespace tessaron
