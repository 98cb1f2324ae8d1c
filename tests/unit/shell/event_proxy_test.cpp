#include "shell/event_proxy.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessaron {
namespace {

// Counts wake-ups and lets a consumer sleep until the next one.
class CountingWaker final : public Waker {
 public:
  void wake() override {
    std::lock_guard<std::mutex> guard(lock_);
    ++wakes_;
    cv_.notify_all();
  }
  // Blocks until a wake-up newer than `seen` arrived; returns the count
  // (still `seen` when none came within a limit that only stops a hang).
  int wait_past(int seen) {
    std::unique_lock<std::mutex> guard(lock_);
    cv_.wait_for(guard, std::chrono::seconds(30), [&] { return wakes_ > seen; });
    return wakes_;
  }
  int wakes() {
    std::lock_guard<std::mutex> guard(lock_);
    return wakes_;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  int wakes_ = 0;
};

TEST(EventProxy, ManyPostersAreDeliveredCompletelyAndInEachPostersOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  auto waker = std::make_shared<CountingWaker>();
  EventChannel channel(waker);

  // A failure on a poster thread must not end it early: the loop below
  // would wait for its events.
  std::atomic<int> refused{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([proxy = channel.proxy(), t, &refused] {
      for (int i = 0; i < kPerThread; ++i) {
        auto back = proxy.post(ev::CaptureSources{static_cast<std::uint64_t>(t), std::to_string(i)});
        EXPECT_FALSE(back.has_value());
        if (back) refused.fetch_add(1);
      }
    });
  }

  // The loop: sleep until woken, then take everything, as the UI thread does.
  std::vector<int> next(kThreads, 0);
  int received = 0;
  int seen = 0;
  while (received + refused.load() < kThreads * kPerThread) {
    const int now = waker->wait_past(seen);
    if (now == seen) {
      ADD_FAILURE() << "no wake-up came for the events still to arrive: " << received << " received";
      break;
    }
    seen = now;
    for (ShellEvent& event : channel.take_all()) {
      auto& e = std::get<ev::CaptureSources>(event);
      EXPECT_EQ(e.json, std::to_string(next[e.generation])) << "poster " << e.generation;
      next[e.generation] = std::stoi(e.json) + 1;
      ++received;
    }
  }
  for (auto& p : posters) p.join();
  EXPECT_THAT(next, ::testing::Each(kPerThread));
  EXPECT_TRUE(channel.take_all().empty());
}

TEST(EventProxy, OneWakeUpPerEmptyToNonEmptyAndNothingBeforeTheFirstPost) {
  auto waker = std::make_shared<CountingWaker>();
  EventChannel channel(waker);
  EventProxy proxy = channel.proxy();
  EXPECT_EQ(waker->wakes(), 0);
  (void)proxy.post(ev::Tray{TrayAction::Open});
  (void)proxy.post(ev::Tray{TrayAction::Quit});
  // Only the first post found the queue empty; the second joined an event that was still waiting.
  EXPECT_EQ(waker->wakes(), 1);
  EXPECT_EQ(channel.take_all().size(), 2u);
  (void)proxy.post(ev::Show{});
  // take_all() emptied the queue, so the next post has to wake the loop again.
  EXPECT_EQ(waker->wakes(), 2);
}

TEST(EventProxy, AfterTheLoopEndedAPostIsHandedBack) {
  auto waker = std::make_shared<CountingWaker>();
  auto channel = std::make_unique<EventChannel>(waker);
  EventProxy proxy = channel->proxy();
  EventProxy copy = proxy;
  (void)proxy.post(ev::Show{"tessaron://queued"});
  channel->close();
  EXPECT_TRUE(copy.closed());
  EXPECT_TRUE(channel->take_all().empty());  // what was queued went with the loop

  auto back = copy.post(ev::Show{"tessaron://late"});
  ASSERT_TRUE(back.has_value());
  // The refused event comes back whole, so the caller can still use its link.
  EXPECT_EQ(std::get<ev::Show>(*back).deep_link, "tessaron://late");

  channel.reset();  // the handles outlive the channel's owner
  EXPECT_TRUE(proxy.post(ev::Tray{TrayAction::Quit}).has_value());
  // The one wake-up belongs to the post made before close(); refused posts cause none.
  EXPECT_EQ(waker->wakes(), 1);
}

TEST(EventProxy, EventsPostedBeforeTheLoopRunsWaitForIt) {
  // Without a waker, posting must still queue the events, in order.
  EventChannel channel(nullptr);
  (void)channel.proxy().post(ev::Connectivity{false});
  (void)channel.proxy().post(ev::PageTitle{"x"});
  auto events = channel.take_all();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<ev::Connectivity>(events[0]), ev::Connectivity{false});
  EXPECT_EQ(std::get<ev::PageTitle>(events[1]).title, "x");
}

}  // namespace
}  // namespace tessaron
