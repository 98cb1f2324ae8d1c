#pragma once
// The HTTP agent of the games list and of the connectivity check: connect
// time-out 10 s, 30 s without a received byte ends a request, no redirect
// followed, the product's user agent (core/http.h adds it to every request).
#include "core/http.h"

namespace tessaron {

http::ClientOptions http_agent_options();

// A new client with those settings.
http::Client new_http_agent();

}  // namespace tessaron
