#pragma once
// The shell's side of the rich-presence server: the callback that turns a
// connection's updates into ShellEvent::RichPresence, and the start-up call.
#include <string>

#include "core/result.h"
#include "core/rpc/activity_update.h"
#include "shell/event_proxy.h"

namespace tessaron {

// Posts each update as ShellEvent::RichPresence and returns at once; once
// the loop has ended, the update is dropped. Safe from any thread.
RpcCallback rich_presence_callback(EventProxy proxy);

// Starts the server in rpc_socket_dir() with rich_presence_callback(proxy).
// Answers the socket path, or why there is no server (its accept thread
// couldn't start among them). Call once, after the
// event loop's channel exists and before the loop runs.
Result<std::string> start_rich_presence(EventProxy proxy);

}  // namespace tessaron
