#pragma once
// Whether the web-app origin answers at all: GET <origin>/api/ping, where
// any answer below 400 (a redirect included, since none is followed) counts
// as reachable and a 4xx/5xx answer or no answer as unreachable.
#include <string>

#include "core/http.h"
#include "shell/event_proxy.h"

namespace tessaron {

// Blocks for the request (at most the agent's time-outs). Logs nothing.
bool origin_reachable(const std::string& origin, const http::ClientOptions& options);

// Starts one detached thread that checks `origin` with the shared agent
// settings, posts at most one ShellEvent Connectivity and ends. Returns at
// once; a post after the loop has ended is dropped. When the thread can't
// start, that is logged and no event comes: the page stays as it is (the
// offline page can ask again).
void spawn_connectivity_check(std::string origin, EventProxy proxy);

}  // namespace tessaron
