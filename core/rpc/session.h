#pragma once
// One rich-presence connection: the handshake that names the client's
// application, READY, SET_ACTIVITY (sanitised, one a second), ping and the
// end. Every accepted change, and the clearing when a client that showed an
// activity goes away, is reported through the server's callback.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/rpc/activity_update.h"
#include "core/rpc/frame.h"

namespace tessaron {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Serves `stream` until the connection ends (a refused handshake, a frame
// before the handshake, Close, Pong or an unknown opcode, a failed read or
// write). Blocks the calling thread; the caller closes the stream after.
// `callback` is called on this thread, before the reply it belongs to.
void serve_rpc_connection(RpcStream& stream, const std::string& socket_id,
                          const std::shared_ptr<const RpcCallback>& callback, const MonotonicClock& clock);

// The READY dispatch, the same for every client and every run.
Json ready_dispatch();

// An error reply: "cmd", "data" {"code", "message"}, "evt" "ERROR", "nonce"
// (null when none).
Json rpc_error_reply(std::string_view cmd, const std::optional<Json>& nonce, std::uint32_t code,
                     std::string_view message);

}  // namespace tessaron
