/*
 * Checks that the callback built from a channel's proxy queues one event per update, in call order
 * and with a missing activity kept as such, and that an update sent after the channel closes
 * leaves nothing to take.
 */
#include "shell/rich_presence.h"

#include <gtest/gtest.h>

namespace tessaron {
namespace {

TEST(RichPresence, TheCallbackPostsEachUpdateAndDropsThemOnceTheLoopEnded) {
  EventChannel channel(nullptr);
  RpcCallback callback = rich_presence_callback(channel.proxy());
  const RpcActivityUpdate first{"rpc-1", "12345678901234567", 7, Json{{"type", 0}}};
  const RpcActivityUpdate second{"rpc-1", "12345678901234567", 7, std::nullopt};
  callback(first);
  callback(second);
  auto events = channel.take_all();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], ShellEvent(ev::RichPresence{first}));
  EXPECT_EQ(events[1], ShellEvent(ev::RichPresence{second}));

  channel.close();
  callback(first);
  EXPECT_TRUE(channel.take_all().empty());
}

}  // namespace
}  // namespace tessaron
