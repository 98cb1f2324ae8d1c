#include "shell/activity_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.h"

namespace tessaron::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string activity_call(const std::string& json) { return page_call("activity", json); }

// The keys come out in the store's own iteration order, so ElementsAre checks the order of the
// entries as well as their presence.
std::vector<std::string> keys(const ActivityStore& store) {
  std::vector<std::string> out;
  for (const auto& [key, message] : store) out.push_back(key);
  return out;
}

// The name is built from the id, so game("700", ...) must show up as "Game 700" in the expected
// JSON. The icon is set but is not part of the expected messages.
RunningGame game(const std::string& id, std::uint64_t started_ms, std::uint32_t pid) {
  return RunningGame{id, "Game " + id, std::string("icon"), started_ms, pid};
}

void replay(Harness& h) { h.handle(ev::PageMessage{kOrigin, R"({"type":"rpc:replay"})"}); }

TEST(ActivityStore, AConnectionThatSetsAnActivityAndQuits) {
  Harness h;
  const Json activity = Json::parse(R"({"application_id":"12345678901234567","flags":0,"name":"Chess","type":0})");
  h.handle(ev::RichPresence{RpcActivityUpdate{"rpc-3", "12345678901234567", 4242, activity}});
  EXPECT_THAT(keys(h.state.activities), ElementsAre("rpc-3"));
  h.handle(ev::RichPresence{RpcActivityUpdate{"rpc-3", "12345678901234567", 4242, std::nullopt}});
  EXPECT_THAT(keys(h.state.activities), IsEmpty());
  replay(h);
  EXPECT_THAT(h.take(), ElementsAre(activity_call(R"({"activity":{"application_id":"12345678901234567","flags":0,)"
                                                  R"("name":"Chess","type":0},"pid":4242,"socketId":"rpc-3"})"),
                                    activity_call(R"({"activity":null,"pid":4242,"socketId":"rpc-3"})")));
}

TEST(ActivityStore, AClearingUpdateIsSentEvenWithoutAnEntry) {
  Harness h;
  h.handle(ev::RichPresence{RpcActivityUpdate{"rpc-1", "12345678901234567", std::nullopt, Json{{"type", 0}}}});
  h.take();
  // No entry exists for rpc-2, yet the page is still told to clear it. A missing pid is written as
  // null, not left out.
  h.handle(ev::RichPresence{RpcActivityUpdate{"rpc-2", "12345678901234567", std::nullopt, std::nullopt}});
  EXPECT_THAT(h.take(), ElementsAre(activity_call(R"({"activity":null,"pid":null,"socketId":"rpc-2"})")));
  EXPECT_THAT(keys(h.state.activities), ElementsAre("rpc-1"));
}

TEST(ActivityStore, ALaterUpdateReplacesTheConnectionsEntry) {
  Harness h;
  h.handle(ev::RichPresence{RpcActivityUpdate{"rpc-1", "12345678901234567", 1, Json{{"state", "a"}}}});
  h.handle(ev::RichPresence{RpcActivityUpdate{"rpc-1", "12345678901234567", 2, Json{{"state", "b"}}}});
  h.take();
  replay(h);
  // Only the second update survives: pid 2 and state "b". One message shows that the entry was
  // replaced and not added next to the first.
  EXPECT_THAT(h.take(), ElementsAre(activity_call(R"({"activity":{"state":"b"},"pid":2,"socketId":"rpc-1"})")));
}

TEST(ActivityStore, GamesAreSentOnceWhileTheyRunAndClearedWithTheirPid) {
  Harness h;
  // The same id twice gives one entry and one message.
  h.handle(ev::GamesRunning{{game("700", 1700000000000, 11), game("700", 1700000000500, 12)}});
  // The first of the two duplicates wins, so start 1700000000000 and pid 11 are sent and the
  // second one's 1700000000500 and pid 12 are ignored.
  EXPECT_THAT(h.take(), ElementsAre(activity_call(R"({"activity":{"application_id":"700","name":"Game 700",)"
                                                  R"("timestamps":{"start":1700000000000},"type":0},)"
                                                  R"("pid":11,"socketId":"game-700"})")));
  h.handle(ev::GamesRunning{{game("700", 1700000000000, 11)}});
  EXPECT_THAT(h.take(), IsEmpty());

  // Removals come first, then additions; connections are left alone.
  h.handle(ev::RichPresence{RpcActivityUpdate{"rpc-1", "12345678901234567", std::nullopt, Json{{"type", 0}}}});
  h.take();
  // This list lacks 700 and adds 800. The new list no longer tells the pid of 700, so the clearing
  // message has to take 11 from the stored entry.
  h.handle(ev::GamesRunning{{game("800", 1700000001000, 21)}});
  EXPECT_THAT(h.take(), ElementsAre(activity_call(R"({"activity":null,"pid":11,"socketId":"game-700"})"),
                                    activity_call(R"({"activity":{"application_id":"800","name":"Game 800",)"
                                                  R"("timestamps":{"start":1700000001000},"type":0},)"
                                                  R"("pid":21,"socketId":"game-800"})")));

  // Started again, a game gets a new entry with its new start.
  h.handle(ev::GamesRunning{{game("800", 1700000001000, 21), game("700", 1700000009000, 31)}});
  // Game 800 is still running and stays silent. The old entry for 700 was removed when it stopped,
  // so the new start and pid 31 are used.
  EXPECT_THAT(h.take(), ElementsAre(activity_call(R"({"activity":{"application_id":"700","name":"Game 700",)"
                                                  R"("timestamps":{"start":1700000009000},"type":0},)"
                                                  R"("pid":31,"socketId":"game-700"})")));
  EXPECT_THAT(keys(h.state.activities), ElementsAre("game-700", "game-800", "rpc-1"));

  h.handle(ev::GamesRunning{{}});
  // With no games left both are cleared, in key order: 700 before 800, although the last list
  // named 800 first.
  EXPECT_THAT(h.take(), ElementsAre(activity_call(R"({"activity":null,"pid":31,"socketId":"game-700"})"),
                                    activity_call(R"({"activity":null,"pid":21,"socketId":"game-800"})")));
  EXPECT_THAT(keys(h.state.activities), ElementsAre("rpc-1"));
}

TEST(ActivityStore, ReplaySendsEveryEntryInKeyByteOrder) {
  Harness h;
  replay(h);
  EXPECT_THAT(h.take(), IsEmpty());
  // Byte order puts "rpc-10" before "rpc-2", because '1' is less than '2', and "game-9" before
  // both, because 'g' is less than 'r'. The entries are added in another order, so insertion order
  // would fail the check.
  for (const char* id : {"rpc-2", "rpc-10"})
    h.handle(ev::RichPresence{RpcActivityUpdate{id, "12345678901234567", std::nullopt, Json{{"type", 2}}}});
  h.handle(ev::GamesRunning{{game("9", 5, 6)}});
  h.take();
  replay(h);
  EXPECT_THAT(h.take(),
              ElementsAre(activity_call(R"({"activity":{"application_id":"9","name":"Game 9","timestamps":{"start":5},)"
                                        R"("type":0},"pid":6,"socketId":"game-9"})"),
                          activity_call(R"({"activity":{"type":2},"pid":null,"socketId":"rpc-10"})"),
                          activity_call(R"({"activity":{"type":2},"pid":null,"socketId":"rpc-2"})")));
}

}  // namespace
}  // namespace tessaron::testing
