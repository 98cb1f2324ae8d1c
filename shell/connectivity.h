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
// settings, posts exactly one ShellEvent Connectivity and ends. Returns at
// once; a post after the loop has ended is dropped.
void spawn_connectivity_check(std::string origin, EventProxy proxy);

}  // namespace tessaron
