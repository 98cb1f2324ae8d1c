#pragma once
// The web engine's fixed browser switch, and how it reaches the engine
// when the user sets QTWEBENGINE_CHROMIUM_FLAGS (the engine then ignores
// the program's own arguments).
#include <string>
#include <string_view>

namespace tessaron {

inline constexpr std::string_view kBrowserArguments =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,LocalNetworkAccessChecks,"
    "BlockInsecurePrivateNetworkRequests,PrivateNetworkAccessSendPreflights";

// The user's flags with the fixed switch merged in: their own
// --disable-features lists and ours become one switch (the engine keeps
// only the last one of a kind), after every other flag in its order.
std::string merge_engine_flags(std::string_view user_flags);

}  // namespace tessaron
