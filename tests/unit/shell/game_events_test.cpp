/*
 * These tests check how running-game and streaming-program lists turn into page messages. A
 * GamesRunning event goes through the harness into the handler, which compares the list with the
 * activities held in its state and sends the page the differences. The same comparison is then
 * called directly as sync_game_activities on a hand-made store, and the last test posts lists
 * through the sinks into an event channel. Because the store carries over from one list to the
 * next, the order of the calls in each test matters.
 */
#include "shell/game_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/game_activities.h"
#include "tests/unit/shell/fakes.h"

namespace tessaron::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The fourth value comes out as timestamps.start and the last as pid; the id gives both
// application_id and the socketId "game-100".
const RunningGame kAlpha{"100", "Alpha", "icon", 1'700'000'000'000, 11};
const RunningGame kBeta{"200", "Beta", std::nullopt, 1'700'000'100'000, 22};

std::string activity_call(const std::string& payload) { return page_call("activity", payload); }

TEST(HandlerGamesRunning, SendsEachGameOnceAndClearsItWhenItStops) {
  Harness h;
  h.handle(ev::GamesRunning{{kAlpha}});
  EXPECT_THAT(h.take(),
              ElementsAre(activity_call(
                  R"({"activity":{"application_id":"100","name":"Alpha","timestamps":{"start":1700000000000},)"
                  R"("type":0},"pid":11,"socketId":"game-100"})")));

  // Still running: nothing again. A newer game, listed first, is added.
  h.handle(ev::GamesRunning{{kBeta, kAlpha}});
  EXPECT_THAT(h.take(), ElementsAre(activity_call(
                            R"({"activity":{"application_id":"200","name":"Beta","timestamps":{"start":1700000100000},)"
                            R"("type":0},"pid":22,"socketId":"game-200"})")));
  h.handle(ev::GamesRunning{{kBeta, kAlpha}});
  EXPECT_THAT(h.take(), IsEmpty());

  // Alpha stopped: cleared with the pid it was shown with.
  h.handle(ev::GamesRunning{{kBeta}});
  // The new list no longer holds Alpha, so pid 11 can only come from the stored entry.
  EXPECT_THAT(h.take(), ElementsAre(activity_call(R"({"activity":null,"pid":11,"socketId":"game-100"})")));
  EXPECT_THAT(h.state.activities, ::testing::SizeIs(1));

  // A replayed store holds what is still running.
  h.handle(ev::PageMessage{kOrigin, R"({"type":"rpc:replay"})"});
  EXPECT_THAT(h.take(), ElementsAre(activity_call(
                            R"({"activity":{"application_id":"200","name":"Beta","timestamps":{"start":1700000100000},)"
                            R"("type":0},"pid":22,"socketId":"game-200"})")));
}

TEST(HandlerGamesRunning, RemovalsComeFirstAndRepeatedIdsCountOnce) {
  std::map<std::string, Json> store;
  // An entry whose key lacks the "game-" prefix shares the map, and game syncing must not remove
  // it.
  store["rpc-3"] = Json{{"socketId", "rpc-3"}, {"pid", 5}, {"activity", Json::object()}};
  (void)sync_game_activities(store, {kAlpha, kBeta});
  // Same id as Beta but with pid 99 and another start, to show that the id alone decides whether a
  // game is already known.
  const RunningGame again{"200", "Beta", std::nullopt, 9, 99};
  const RunningGame gamma{"300", "Gamma", std::nullopt, 7, 33};
  // Alpha is gone, Beta is known and Gamma is listed twice, which leaves two messages: one clear
  // and one addition.
  const std::vector<Json> messages = sync_game_activities(store, {gamma, again, gamma});
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(json_compact(messages[0]), R"({"activity":null,"pid":11,"socketId":"game-100"})");
  EXPECT_EQ(messages[1]["socketId"], "game-300");
  // Beta keeps its first entry; the connection's entry is left alone.
  EXPECT_EQ(store.at("game-200")["pid"], 22);
  EXPECT_TRUE(store.contains("rpc-3"));
  // Only game-200 is stale here: game-100 was already erased by the sync, game-300 is in the
  // running list, and rpc-3 is not a game key.
  EXPECT_EQ(stale_game_keys(store, {"game-300"}), std::vector<std::string>{"game-200"});
}

TEST(GameEventSinks, PostTheScansListsAsShellEvents) {
  EventChannel channel(nullptr);
  games::GameSinks sinks = game_event_sinks(channel.proxy());
  sinks.games({kAlpha});
  sinks.streaming({"OBS Studio"});
  sinks.streaming({});
  std::deque<ShellEvent> events = channel.take_all();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], ShellEvent(ev::GamesRunning{{kAlpha}}));
  EXPECT_EQ(events[1], ShellEvent(ev::StreamingPrograms{{"OBS Studio"}}));
  EXPECT_EQ(events[2], ShellEvent(ev::StreamingPrograms{{}}));

  // After the loop ended the lists are dropped and the scan goes on.
  channel.close();
  // The sinks are still called after the close and must simply return, with nothing left in the
  // queue.
  sinks.games({kBeta});
  sinks.streaming({"vMix"});
  EXPECT_THAT(channel.take_all(), IsEmpty());
}

}  // namespace
}  // namespace tessaron::testing
