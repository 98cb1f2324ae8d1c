/*
 * Compares the running games with the stored entries by key and turns the difference into
 * messages. Stale keys are collected first, since erasing inside the map walk would invalidate its
 * iterator; entries without the "game-" prefix are left alone.
 */
#include "shell/game_activities.h"

#include <algorithm>

namespace tessaron {
namespace {

std::string game_key(const RunningGame& game) { return "game-" + game.id; }

}  // namespace

std::vector<std::string> stale_game_keys(const std::map<std::string, Json>& store,
                                         const std::vector<std::string>& current) {
  std::vector<std::string> stale;
  for (const auto& [key, message] : store) {
    if (key.starts_with("game-") && std::find(current.begin(), current.end(), key) == current.end())
      stale.push_back(key);
  }
  return stale;
}

std::vector<Json> sync_game_activities(std::map<std::string, Json>& store, const std::vector<RunningGame>& games) {
  std::vector<std::string> current;
  current.reserve(games.size());
  for (const RunningGame& game : games) current.push_back(game_key(game));

  std::vector<Json> messages;
  for (const std::string& key : stale_game_keys(store, current)) {
    auto it = store.find(key);
    Json pid = nullptr;
    // The pid must be copied before the erase below destroys the entry; an entry without one sends
    // null.
    if (auto p = it->second.find("pid"); p != it->second.end()) pid = *p;
    store.erase(it);
    messages.push_back(Json{{"socketId", key}, {"pid", pid}, {"activity", nullptr}});
  }
  for (std::size_t i = 0; i < games.size(); ++i) {
    const RunningGame& game = games[i];
    // A known game is skipped, so a changed pid or start time isn't sent; a second game with the
    // same id in the list is skipped too, as its key is stored by then.
    if (store.contains(current[i])) continue;
    Json activity{{"application_id", game.id},
                  {"name", game.name},
                  {"timestamps", Json{{"start", game.started_ms}}},
                  {"type", 0}};
    Json message{{"socketId", current[i]}, {"pid", game.pid}, {"activity", std::move(activity)}};
    store.emplace(current[i], message);
    messages.push_back(std::move(message));
  }
  return messages;
}

}  // namespace tessaron
