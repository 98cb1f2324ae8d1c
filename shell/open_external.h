#pragma once
// Hands a URL to the user's default program for its scheme.
#include <string>

#include "core/result.h"

namespace tessaron {

// Does nothing (and succeeds) for a URL that the external-link rule
// refuses (`external_link_text`). Otherwise starts xdg-open with the URL as
// the parser writes it as its one argument (no shell) and returns once it is started; it is reaped on a thread of its
// own, which logs a failed exit. A start that fails is logged and returned.
// When that thread can't start, xdg-open still runs; that is logged and the
// exit goes unseen.
Status open_external(const std::string& url);

}  // namespace tessaron
