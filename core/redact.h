#pragma once
// Removing personal data and secrets from text before it reaches the log
// file or a report, and the one UTC timestamp form of logs and reports.
#include <chrono>
#include <string>
#include <string_view>

namespace tessaron {

// E-mail addresses, token-like words, secret key=value values and the
// user-profile path (HOME, USERPROFILE) replaced; everything else kept.
// Each profile path counts when it is at least 2 bytes; both are replaced
// by "~" in one pass, the longer first where both match. Safe on any thread.
std::string redact(std::string_view text);

// "2024-02-29T23:59:59Z": whole seconds, UTC; times before 1970 give 1970.
std::string format_utc_timestamp(std::chrono::system_clock::time_point when);

}  // namespace tessaron
