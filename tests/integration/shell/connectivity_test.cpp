/*
 * Checks the reachability probe against a local HTTP server: which statuses count, that redirects
 * aren't followed, and what happens on silence or a broken body. The last test runs the check in
 * the background and waits, through a waker, for the single event it posts to the shell's channel.
 */
#include "shell/connectivity.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/http_agent.h"
#include "tests/support/http_fixture.h"

namespace tessaron {
namespace {

// The agent's settings with a read time-out short enough for a silent server.
http::ClientOptions quick_agent() {
  // Starting from the app's own options means the User-Agent checked below is the one they set.
  http::ClientOptions options = http_agent_options();
  options.read_timeout = std::chrono::seconds(1);
  return options;
}

TEST(Connectivity, StatusesBelow400AreReachableAndRedirectsAreNotFollowed) {
  struct Case {
    test::HttpReply reply;
    bool reachable;
  };
  const Case cases[] = {
      {{200, {}, "pong"}, true},
      {{204, {}, ""}, true},
      {{301, {{"Location", "/moved"}}, ""}, true},
      {{302, {{"Location", "http://127.0.0.1:1/elsewhere"}}, ""}, true},
      {{399, {}, ""}, true},
      {{400, {}, ""}, false},
      {{404, {}, "not here"}, false},
      {{503, {}, "down"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.status);
    test::HttpFixture server;
    server.push_reply(c.reply);
    // A second reply lies ready, so a followed "/moved" would succeed and show up only as a second
    // request. The 302 leads to another port, where following it should fail and turn the result.
    server.push_reply({200, {}, "a followed redirect would land here"});
    EXPECT_EQ(origin_reachable(server.origin(), quick_agent()), c.reachable);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/ping");
    EXPECT_EQ(requests[0].header("User-Agent"), "TessaronDesktop/3.0.0");
  }
}

TEST(Connectivity, NoAnswerIsUnreachable) {
  EXPECT_FALSE(origin_reachable("http://127.0.0.1:" + std::to_string(test::unused_local_port()), quick_agent()));

  test::HttpFixture silent;
  test::HttpReply nothing;
  nothing.silent = true;
  silent.push_reply(nothing);
  EXPECT_FALSE(origin_reachable(silent.origin(), quick_agent()));
  // A single request: the time-out isn't followed by another try.
  EXPECT_EQ(silent.requests().size(), 1u);

  test::HttpFixture cut;
  test::HttpReply half;
  half.body = std::string(1000, 'x');
  half.cut_after = 10;
  cut.push_reply(half);
  // The status line arrived: the body isn't read, so a cut body still counts.
  EXPECT_TRUE(origin_reachable(cut.origin(), quick_agent()));
}

// The flag remembers a wake that comes before wait() is called, which the condition variable alone
// would lose.
class SignalWaker final : public Waker {
 public:
  void wake() override {
    std::lock_guard lock(mutex_);
    woken_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return woken_; });
    woken_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
};

TEST(Connectivity, ACheckPostsExactlyOneResult) {
  struct Case {
    int status;
    bool reachable;
  };
  for (const Case c : {Case{204, true}, Case{503, false}}) {
    test::HttpFixture server;
    server.push_reply({c.status, {}, ""});
    auto waker = std::make_shared<SignalWaker>();
    EventChannel channel(waker);
    spawn_connectivity_check(server.origin(), channel.proxy());
    waker->wait();
    const auto events = channel.take_all();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.front(), ShellEvent(ev::Connectivity{c.reachable}));
  }
}

}  // namespace
}  // namespace tessaron
