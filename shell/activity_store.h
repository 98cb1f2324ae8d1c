#pragma once
// The activity store: the current activity of every rich-presence
// connection ("rpc-<n>") and every detected game ("game-<id>"), as the last
// activity message sent to the page for it ({"activity","pid","socketId"}),
// in ascending byte order of the keys. An entry exists only while its
// source shows an activity. UI thread only (the handler's), so no lock.
// The game side (sync_game_activities, stale_game_keys) is in
// shell/game_activities.h.
#include <map>
#include <string>

#include "core/json.h"
#include "core/rpc/activity_update.h"
#include "shell/game_activities.h"

namespace tessaron {

using ActivityStore = std::map<std::string, Json>;

// Stores (or, without activity, removes) the connection's entry and answers
// the message to send on channel "activity", which is sent even when
// nothing was stored.
Json store_rpc_activity(ActivityStore& store, const RpcActivityUpdate& update);

}  // namespace tessaron
