/*
 * Builds clients with two fixed time-outs; the other settings, such as the body limit, keep the
 * ClientOptions defaults.
 */
#include "core/http_agent.h"

namespace tessaron {

http::ClientOptions http_agent_options() {
  http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.read_timeout = std::chrono::seconds(30);
  return options;
}

http::Client new_http_agent() { return http::Client(http_agent_options()); }

}  // namespace tessaron
