#pragma once
// The rich-presence server: a local stream socket "discord-ipc-<n>" (the
// first of n = 0..9 that no live server holds), an accept thread
// "rich-presence" and one thread "rich-presence-client" per client, each
// running serve_rpc_connection. There is no stop: the threads are detached
// and live until the process ends (accepting ends early only on an error
// that retrying can't mend).
#include <filesystem>
#include <memory>
#include <string>

#include "core/result.h"
#include "core/rpc/activity_update.h"
#include "core/rpc/frame.h"

namespace tessaron {

// Where rich-presence client libraries look: the first of XDG_RUNTIME_DIR,
// TMPDIR, TMP and TEMP that is set and not empty, else "/tmp".
std::filesystem::path rpc_socket_dir();

// Listens on the first free "<dir>/discord-ipc-<n>" (user-only, mode 0600)
// and starts the accept thread. A path whose owner refuses connections is a
// stale socket left by an ended server and is taken over; a live one, or
// anything that isn't a socket, is skipped; the first live one of another
// user is logged as a warning (games reach it before ours). Answers the path, or "every
// discord-ipc pipe is taken", or why listening failed, or why the accept
// thread couldn't start (the socket is then closed again). A client whose
// own thread can't start is disconnected; the others stay.
Result<std::string> start_rpc_server(std::shared_ptr<const RpcCallback> callback, const std::filesystem::path& dir);

// A stream over a connected socket `fd` (not owned): reads retry on EINTR,
// writes never raise SIGPIPE.
std::unique_ptr<RpcStream> socket_rpc_stream(int fd);

}  // namespace tessaron
