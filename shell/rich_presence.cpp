#include "shell/rich_presence.h"

#include <memory>

#include "core/rpc/socket_server.h"

namespace tessaron {

RpcCallback rich_presence_callback(EventProxy proxy) {
  return [proxy = std::move(proxy)](RpcActivityUpdate update) {
    // A closed loop hands the event back: dropped without a message.
    (void)proxy.post(ev::RichPresence{std::move(update)});
  };
}

Result<std::string> start_rich_presence(EventProxy proxy) {
  return start_rpc_server(std::make_shared<const RpcCallback>(rich_presence_callback(std::move(proxy))),
                          rpc_socket_dir());
}

}  // namespace tessaron
