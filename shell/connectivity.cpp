#include "shell/connectivity.h"

#include "core/http_agent.h"
#include "core/log.h"
#include "core/thread.h"

namespace tessaron {
namespace {

constexpr const char* kTarget = "tessaron_native";

}  // namespace

bool origin_reachable(const std::string& origin, const http::ClientOptions& options) {
  http::Client agent(options);
  http::Request request;
  request.method = http::Method::Get;
  request.url = origin + "/api/ping";
  // The status is all that counts: stop before the body.
  long status = 0;
  http::StreamHandlers handlers;
  handlers.on_head = [&status](const http::Response& head) {
    status = head.status;
    return false;
  };
  handlers.on_body = [](std::string_view) { return false; };
  const Result<http::Response> answer = agent.send_streaming(request, handlers);
  // Zero means on_head never ran; a 302 counts as reachable, a 404 doesn't.
  return answer.ok() && status > 0 && status < 400;
}

void spawn_connectivity_check(std::string origin, EventProxy proxy) {
  Status started = spawn_detached("connectivity", [origin = std::move(origin), proxy = std::move(proxy)] {
    (void)proxy.post(ev::Connectivity{origin_reachable(origin, http_agent_options())});
  });
  if (!started) LOG_WARN(kTarget, "couldn't check the connection: {}", started.error());
}

}  // namespace tessaron
