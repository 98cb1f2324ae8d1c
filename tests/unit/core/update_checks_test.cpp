/*
 * Checks two helpers of the updater: a reporter that thins out download progress and a flag that
 * lets one check run at a time. The reporter gets its clock and its receiver as callbacks, so a
 * test can set the time and collect the posts. The flag is walked through take, request and
 * release in order, since each answer depends on the steps before it.
 */
#include "core/update/checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessaron {
namespace {

using ::testing::ElementsAreArray;
using Clock = std::chrono::steady_clock;

TEST(UpdateProgress, PostsAtMostEvery150MsAndAlwaysTheLastReport) {
  Clock::time_point now{};
  std::vector<std::uint64_t> posted;
  ProgressReporter report([&](UpdateState s) { posted.push_back(std::get<update_state::Downloading>(s).done); },
                          [&] { return now; }, update_state::Downloading{"3.1.0", "notes", 0, 1000, true});
  struct Step {
    int at_ms;
    std::uint64_t done;
  };
  // Reports every 100 ms, a clock that steps back, and the final block.
  const Step steps[] = {{100, 10}, {200, 20}, {300, 30}, {349, 35}, {350, 36},
                        {250, 40}, {420, 42}, {500, 50}, {640, 60}, {650, 1000}};
  // The clock starts at 0. The report at 200 is posted, then the one at 350, exactly 150 ms later,
  // while 349 is not. 250 lies before the last post and is held back, and 500 is the next one due.
  for (const Step& s : steps) {
    now = Clock::time_point(std::chrono::milliseconds(s.at_ms));
    report(s.done, 1000);
  }
  EXPECT_THAT(posted, ElementsAreArray({20u, 36u, 50u, 1000u}));
}

TEST(UpdateProgress, CarriesTheDownloadsVersionNotesAndWindowChoice) {
  std::vector<UpdateState> posted;
  ProgressReporter report([&](UpdateState s) { posted.push_back(std::move(s)); }, [] { return Clock::now(); },
                          update_state::Downloading{"3.1.0", "notes", 0, 9, true});
  report(9, 9);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], UpdateState(update_state::Downloading{"3.1.0", "notes", 9, 9, true}));
}

TEST(UpdateBusy, ARequestForTheResultIsAnsweredOnceAndNeverLost) {
  UpdateBusyFlag flag;
  EXPECT_FALSE(flag.request_result()) << "no check runs";
  ASSERT_TRUE(flag.try_take());
  EXPECT_FALSE(flag.try_take());
  EXPECT_TRUE(flag.is_set());
  EXPECT_FALSE(flag.take_result_request());

  // Taken by the holder: release has nothing left to answer.
  EXPECT_TRUE(flag.request_result());
  // A second request before the first is answered merges with it: the single take below clears
  // both.
  EXPECT_TRUE(flag.request_result());
  EXPECT_TRUE(flag.take_result_request());
  EXPECT_FALSE(flag.take_result_request());
  EXPECT_FALSE(flag.release());
  EXPECT_FALSE(flag.is_set());

  // Left after the holder's last look: the release reports it.
  ASSERT_TRUE(flag.try_take());
  EXPECT_TRUE(flag.request_result());
  EXPECT_TRUE(flag.release());
  EXPECT_FALSE(flag.is_set());
  ASSERT_TRUE(flag.try_take());
  EXPECT_FALSE(flag.release()) << "a request does not outlive the check it was made to";

  // Settled is separate from taken: after two rounds of take and release it is still unset.
  EXPECT_FALSE(flag.settled());
  flag.mark_settled();
  EXPECT_TRUE(flag.settled());
}

}  // namespace
}  // namespace tessaron
