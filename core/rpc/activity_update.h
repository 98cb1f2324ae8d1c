#pragma once
// What a rich-presence connection reports to the shell, and the callback it
// reports through. The shell carries the update in ShellEvent::RichPresence.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"

namespace tessaron {

// One activity change of one rich-presence connection.
struct RpcActivityUpdate {
  std::string socket_id;             // "rpc-<n>", never reused in a run
  std::string client_id;             // of the connection's last valid handshake: 17 to 20 ASCII digits
  std::optional<std::uint32_t> pid;  // the last pid the client gave
  std::optional<Json> activity;      // the sanitised activity object; none clears it

  bool operator==(const RpcActivityUpdate&) const = default;
};

// Called by every client thread, concurrently and any number of times; it
// must return at once (the shell's only posts an event).
using RpcCallback = std::function<void(RpcActivityUpdate)>;

}  // namespace tessaron
