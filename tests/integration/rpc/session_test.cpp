/*
 * Serves one RPC connection through `serve_rpc_connection` over a socket pair and checks each
 * reply frame and each activity update the callback receives. `Session` runs the server's side on
 * its own thread with a clock that stands still until a test moves it, so the rate limit is tested
 * without sleeping. A test sends a frame, reads its reply, and only then moves the clock or sends
 * the next one. Updates are compared after `join()` where their number matters, because ending the
 * connection can itself report a last update. Replies are compared as whole JSON strings, so key
 * order and blanks count.
 */
#include "core/rpc/session.h"

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rpc_client.h"

namespace tessaron::test {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const Reply kClosed{2, R"({"code":4000,"message":"Invalid client ID"})"};
const Reply kReadyReply{1, kReady};

// `cmd` and `message` go between quotes unescaped, so they must hold no quote or backslash.
// `nonce` is raw JSON: a string brings its own quotes, as in R"("a")", and a missing nonce is
// written null.
Reply error_reply(const std::string& cmd, std::uint32_t code, const std::string& message, const std::string& nonce) {
  return Reply{1, R"({"cmd":")" + cmd + R"(","data":{"code":)" + std::to_string(code) + R"(,"message":")" + message +
                      R"("},"evt":"ERROR","nonce":)" + nonce + "}"};
}

// `data` and `nonce` are raw JSON. The default nonce is the one replies to `set_activity()` are
// expected to carry; frames built by hand with `send()` must pass their own.
Reply activity_reply(const std::string& data, const std::string& nonce = R"("n")") {
  return Reply{1, R"({"cmd":"SET_ACTIVITY","data":)" + data + R"(,"evt":null,"nonce":)" + nonce + "}"};
}

Reply rate_limited(const std::string& nonce = R"("n")") {
  return error_reply("SET_ACTIVITY", 4000, "Rate limited: one activity update a second", nonce);
}

// One connection served on its own thread over a socket pair, with a clock
// the test moves by hand.
class Session {
 public:
  Session() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_.emplace(ScopedFd(fds[1]));
    auto server_fd = std::make_shared<ScopedFd>(fds[0]);
    // Runs on the server's thread while the test may be reading, hence the lock. It holds `this`,
    // so the thread has to be joined before the members go away.
    auto callback = std::make_shared<const RpcCallback>([this](RpcActivityUpdate u) {
      std::lock_guard<std::mutex> guard(lock_);
      updates_.push_back(std::move(u));
    });
    thread_ = std::thread([this, server_fd, callback] {
      auto stream = socket_rpc_stream(server_fd->get());
      serve_rpc_connection(*stream, "rpc-7", callback, [this] { return kBase + milliseconds(now_ms_.load()); });
      // Only after serving is over, as the stream works on this descriptor. A client waiting in
      // `read()` then sees the end of the stream.
      server_fd->reset();
    });
  }
  // The client's end closes first: that ends the server's read and lets the thread finish, where
  // joining first would wait forever. The join must come before the members are destroyed, since
  // the thread still uses the clock, the lock and the updates.
  ~Session() {
    client_->close();
    if (thread_.joinable()) thread_.join();
  }

  RpcClient& client() { return *client_; }
  // Atomic because the server's thread reads the clock. Move it after the previous reply was read
  // and before the next frame is sent, so no frame sees the wrong time.
  void advance(std::int64_t ms) { now_ms_ += ms; }
  void set_time(std::int64_t ms) { now_ms_ = ms; }

  // Waits for the server to end the connection: true when it did so
  // without sending anything more.
  bool ended_silently() { return !client_->read().has_value(); }

  // The updates reported so far; after `join()` all of them.
  std::vector<RpcActivityUpdate> updates() {
    std::lock_guard<std::mutex> guard(lock_);
    return updates_;
  }
  // Closes only the sending side, so replies still under way can be read to the end. Once the
  // thread is joined no callback can run, and `updates()` is complete.
  void join() {
    client_->close_write();
    while (client_->read()) {
    }
    thread_.join();
  }

 private:
  // Far above zero, so a test may go back in time and still have a positive time point:
  // `set_time(-10000)` gives 1000 hours less 10 seconds.
  static constexpr std::chrono::steady_clock::time_point kBase{std::chrono::hours(1000)};
  std::optional<RpcClient> client_;
  std::thread thread_;
  std::atomic<std::int64_t> now_ms_{0};
  std::mutex lock_;
  std::vector<RpcActivityUpdate> updates_;
};

// The table takes a `client_id` that is a string of 17 to 20 digits: 16 or 21 digits, a letter, a
// leading blank and a JSON number are all refused. The version refuses only as 0 or 2 here; a
// missing one, "1", -1, 1.5 and null pass.
TEST(RpcSession, HandshakeRules) {
  struct Case {
    std::string body;
    bool ready;
  };
  const Case cases[] = {
      {R"({"client_id":"12345678901234567","v":1})", true},
      {R"({"client_id":"12345678901234567890","v":1})", true},
      {R"({"client_id":"12345678901234567"})", true},
      {R"({"client_id":"12345678901234567","v":"1"})", true},
      {R"({"client_id":"12345678901234567","v":-1})", true},
      {R"({"client_id":"12345678901234567","v":1.5})", true},
      {R"({"client_id":"12345678901234567","v":null,"extra":[1]})", true},
      {R"({"client_id":"12345678901234567","v":0})", false},
      {R"({"client_id":"12345678901234567","v":2})", false},
      {R"({"client_id":"1234567890123456","v":1})", false},
      {R"({"client_id":"123456789012345678901","v":1})", false},
      {R"({"client_id":"1234567890123456a","v":1})", false},
      {R"({"client_id":" 12345678901234567","v":1})", false},
      {R"({"client_id":12345678901234567,"v":1})", false},
      {R"({"v":1})", false},
      {R"(["12345678901234567"])", false},
      {R"("12345678901234567")", false},
  };
  for (const Case& c : cases) {
    Session s;
    ASSERT_TRUE(s.client().send(0, c.body));
    EXPECT_EQ(s.client().read(), c.ready ? kReadyReply : kClosed) << c.body;
    // Only a refused handshake ends the connection. After an accepted one the server waits for
    // more, and this read would hang.
    if (!c.ready) {
      EXPECT_TRUE(s.ended_silently()) << c.body;
    }
  }
}

TEST(RpcSession, AHandshakeWithAZeroByteAfterItIsNotAnswered) {
  Session s;
  // The zero is appended as a char because a literal would be cut short at it. What comes before
  // it is a valid handshake, so the bytes from the zero on decide the outcome, and not even a
  // close frame is expected.
  ASSERT_TRUE(s.client().send(0, std::string(R"({"client_id":"12345678901234567","v":1})") + '\0' + "junk"));
  EXPECT_TRUE(s.ended_silently());
}

TEST(RpcSession, PingsAreAnsweredBeforeAndAfterTheHandshake) {
  Session s;
  // A ping's body comes back parsed and written anew, not byte for byte: blanks are gone and the
  // keys are sorted. The later "17" shows that any JSON value will do, not just an object.
  ASSERT_TRUE(s.client().send(3, R"( { "b" : [1, 2] ,  "a" : "x" } )"));
  EXPECT_EQ(s.client().read(), (Reply{4, R"({"a":"x","b":[1,2]})"}));
  ASSERT_TRUE(s.client().handshake());
  EXPECT_EQ(s.client().read(), kReadyReply);
  ASSERT_TRUE(s.client().send(3, "17"));
  EXPECT_EQ(s.client().read(), (Reply{4, "17"}));
}

TEST(RpcSession, ACommandBeforeTheHandshakeEndsTheConnectionUnanswered) {
  Session s;
  ASSERT_TRUE(s.client().set_activity(R"({"pid":1,"activity":{"name":"x"}})"));
  EXPECT_TRUE(s.ended_silently());
  // Joined first, because an empty list read earlier could just mean that an update had not
  // arrived yet.
  s.join();
  EXPECT_THAT(s.updates(), IsEmpty());
}

// The clock runs 0, 500, 1100, 2099, -10000, 5000, and the requests at 0, 1100 and 5000 are
// accepted. The one at 1100 shows that the second counts from the last accepted update: it is only
// 600 ms after the refused one. The one at 2099 comes 999 ms after an accepted one and is still
// too soon.
TEST(RpcSession, SetActivityIsSanitisedReportedAndRateLimited) {
  Session s;
  ASSERT_TRUE(s.client().handshake());
  ASSERT_EQ(s.client().read(), kReadyReply);
  // Blanks around the details are trimmed, the application ID is the handshake's and not the "1"
  // that was sent, and `flags` and `type` are filled in.
  const std::string sanitised = R"({"application_id":"12345678901234567","details":"Ranked","flags":0,"type":0})";

  // The first update right after the handshake is accepted.
  ASSERT_TRUE(s.client().set_activity(R"({"pid":4242,"activity":{"details":"  Ranked ","application_id":"1"}})"));
  EXPECT_EQ(s.client().read(), activity_reply(sanitised));
  s.advance(500);
  ASSERT_TRUE(s.client().set_activity(R"({"pid":1,"activity":{"details":"Casual"}})"));
  EXPECT_EQ(s.client().read(), rate_limited());
  s.advance(600);
  // No pid this time: the last one stays.
  ASSERT_TRUE(s.client().set_activity(R"({"activity":{"details":"Ranked"}})"));
  EXPECT_EQ(s.client().read(), activity_reply(sanitised));
  s.advance(999);
  ASSERT_TRUE(s.client().send(1, R"({"cmd":"SET_ACTIVITY","args":{}})"));
  EXPECT_EQ(s.client().read(), rate_limited("null"));
  // A clock that goes back counts as too soon.
  s.set_time(-10000);
  ASSERT_TRUE(s.client().set_activity(R"({"activity":null})"));
  EXPECT_EQ(s.client().read(), rate_limited());
  s.set_time(5000);
  // A pid outside 32 bits counts as absent.
  ASSERT_TRUE(s.client().set_activity(R"({"pid":4294967296,"activity":null})"));
  EXPECT_EQ(s.client().read(), activity_reply("null"));
  s.join();

  const Json activity = Json::parse(sanitised);
  // Refused requests leave no trace: the pid 1 sent at 500 was not kept, so 4242 stays throughout.
  // The last update is a clear, so ending the connection adds no fourth.
  EXPECT_THAT(s.updates(), ElementsAre(RpcActivityUpdate{"rpc-7", "12345678901234567", 4242, activity},
                                       RpcActivityUpdate{"rpc-7", "12345678901234567", 4242, activity},
                                       RpcActivityUpdate{"rpc-7", "12345678901234567", 4242, std::nullopt}));
}

// Anything but an object under `activity` clears, also when the key or the arguments themselves
// are unusable. An empty object is an activity with defaults. Each case has its own session, so
// each update is a first one and the rate limit stays out of it.
TEST(RpcSession, WhatCountsAsClearing) {
  struct Case {
    std::string args;
    std::string data;
  };
  const Case cases[] = {
      {R"({"activity":null})", "null"},
      {R"({"activity":"playing"})", "null"},
      {R"({"activity":[]})", "null"},
      {R"({})", "null"},
      {R"("not args")", "null"},
      {R"({"activity":{}})", R"({"application_id":"12345678901234567","flags":0,"type":0})"},
  };
  for (const Case& c : cases) {
    Session s;
    ASSERT_TRUE(s.client().handshake());
    ASSERT_EQ(s.client().read(), kReadyReply);
    ASSERT_TRUE(s.client().set_activity(c.args));
    EXPECT_EQ(s.client().read(), activity_reply(c.data)) << c.args;
  }
}

TEST(RpcSession, OtherCommandsAreRefusedAndNoncesEchoed) {
  struct Case {
    std::string body;
    Reply reply;
  };
  const std::string refused = "Tessaron only accepts SET_ACTIVITY";
  const Case cases[] = {
      {R"({"cmd":"set_activity","nonce":"a"})", error_reply("set_activity", 4006, refused, R"("a")")},
      {R"({"cmd":"AUTHORIZE","nonce":7,"args":{}})", error_reply("AUTHORIZE", 4006, refused, "7")},
      {R"({"cmd":"SUBSCRIBE","nonce":{"k":[1]}})", error_reply("SUBSCRIBE", 4006, refused, R"({"k":[1]})")},
      {R"({"cmd":"GET_GUILDS","nonce":null})", error_reply("GET_GUILDS", 4006, refused, "null")},
      {R"({"cmd":"GET_GUILDS"})", error_reply("GET_GUILDS", 4006, refused, "null")},
      {R"({"nonce":"b"})", error_reply("", 4006, refused, R"("b")")},
      {R"({"cmd":5,"nonce":"c"})", error_reply("", 4006, refused, R"("c")")},
      {R"(["SET_ACTIVITY"])", error_reply("", 4006, refused, "null")},
      {R"("SET_ACTIVITY")", error_reply("", 4006, refused, "null")},
      {R"({"cmd":"SET_ACTIVITY","nonce":[1,"x"]})", activity_reply("null", R"([1,"x"])")},
  };
  // One session serves all the cases, which shows that a refused command neither ends the
  // connection nor uses up the rate limit: the clock never moves, yet the SET_ACTIVITY at the end
  // is accepted. A command that is missing or no string is echoed as "".
  Session s;
  ASSERT_TRUE(s.client().handshake());
  ASSERT_EQ(s.client().read(), kReadyReply);
  for (const Case& c : cases) {
    ASSERT_TRUE(s.client().send(1, c.body));
    EXPECT_EQ(s.client().read(), c.reply) << c.body;
  }
}

TEST(RpcSession, ASecondHandshakeRenamesTheClient) {
  Session s;
  ASSERT_TRUE(s.client().handshake("11111111111111111"));
  ASSERT_EQ(s.client().read(), kReadyReply);
  ASSERT_TRUE(s.client().handshake("22222222222222222"));
  EXPECT_EQ(s.client().read(), kReadyReply);
  ASSERT_TRUE(s.client().set_activity(R"({"activity":{}})"));
  EXPECT_EQ(s.client().read(), activity_reply(R"({"application_id":"22222222222222222","flags":0,"type":0})"));
  // A refused handshake later still ends the connection.
  ASSERT_TRUE(s.client().handshake("3"));
  EXPECT_EQ(s.client().read(), kClosed);
  EXPECT_TRUE(s.ended_silently());
  s.join();
  ASSERT_EQ(s.updates().size(), 2u);
  // The clear made at the end of the connection. It carries the newer client ID, and no pid
  // because no request gave one.
  EXPECT_EQ(s.updates()[1], (RpcActivityUpdate{"rpc-7", "22222222222222222", std::nullopt, std::nullopt}));
}

// Handshake, an activity with pid 31, and a second update of `args`.
void show_twice(Session& s, const std::string& args) {
  ASSERT_TRUE(s.client().handshake());
  ASSERT_EQ(s.client().read(), kReadyReply);
  ASSERT_TRUE(s.client().set_activity(R"({"pid":31,"activity":{"state":"x"}})"));
  ASSERT_TRUE(s.client().read().has_value());
  // Exactly one second is enough for the second update; 999 ms would be refused. The replies are
  // only checked for being there, so callers count the updates to know both were accepted.
  s.advance(1000);
  ASSERT_TRUE(s.client().set_activity(args));
  ASSERT_TRUE(s.client().read().has_value());
}

TEST(RpcSession, EndingWithAnActivityShownClearsItOnce) {
  struct Case {
    const char* what;
    std::string last;  // bytes sent last; empty: the client closes its end
  };
  const Case cases[] = {
      {"end of stream", ""},
      {"close frame", frame_bytes(2, "{}")},
      {"pong frame", frame_bytes(4, "{}")},
      {"unknown opcode", frame_bytes(5, "{}")},
      {"too large", frame_bytes(1, "{}").substr(0, 4) + std::string("\x01\x00\x01\x00", 4)},
      {"not JSON", frame_bytes(1, "{")},
      {"empty body", frame_bytes(1, "")},
  };
  for (const Case& c : cases) {
    Session s;
    ASSERT_NO_FATAL_FAILURE(show_twice(s, R"({"activity":{"state":"y"}})"));
    if (!c.last.empty()) {
      ASSERT_TRUE(s.client().send_raw(c.last));
      EXPECT_TRUE(s.ended_silently()) << c.what;
    }
    s.join();
    auto updates = s.updates();
    // Two shown activities and one clear. The clear still has pid 31, which only the first update
    // sent.
    ASSERT_EQ(updates.size(), 3u) << c.what;
    EXPECT_EQ(updates[2], (RpcActivityUpdate{"rpc-7", "12345678901234567", 31, std::nullopt})) << c.what;
  }
}

TEST(RpcSession, EndingAfterClearingReportsNothingMore) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(show_twice(s, R"({"activity":null})"));
  s.join();
  EXPECT_EQ(s.updates().size(), 2u);
}

}  // namespace
}  // namespace tessaron::test
