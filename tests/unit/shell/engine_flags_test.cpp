#include "shell/engine_flags.h"

#include <gtest/gtest.h>

namespace tessaron {
namespace {

TEST(EngineFlags, TheFixedSwitchJoinsTheUsersFlags) {
  const std::string ours(kBrowserArguments);
  const std::string list = ours.substr(std::string("--disable-features=").size());
  struct Case {
    const char* user;
    std::string want;
  };
  const Case cases[] = {
      {"", ours},
      {"--disable-gpu", "--disable-gpu " + ours},
      {"  --disable-gpu\t--no-sandbox  ", "--disable-gpu --no-sandbox " + ours},
      {"--disable-features=Vulkan --disable-gpu", "--disable-gpu --disable-features=Vulkan," + list},
      {"--disable-features=A,B --disable-features=C", "--disable-features=A,B,C," + list},
      {"--disable-features=msPdfOOUI,A",
       "--disable-features=msPdfOOUI,A,msWebOOUI,msSmartScreenProtection,"
       "LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests,"
       "PrivateNetworkAccessSendPreflights"},
      {"--disable-features=", ours},
      {"--enable-features=A", "--enable-features=A " + ours},
  };
  for (const Case& c : cases) EXPECT_EQ(merge_engine_flags(c.user), c.want) << c.user;
  EXPECT_EQ(ours.size(), 158u);
}

}  // namespace
}  // namespace tessaron
