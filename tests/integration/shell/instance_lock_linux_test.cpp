/*
 * Tests the hand-over between a second launch and the running instance, one text line each way
 * over a loopback connection. `Server` runs the real server and collects the Show events it posts,
 * while `FakeServer` plays a scripted one against the real client, `signal_instance_at`. To show
 * that a request posted nothing, tests send a sentinel request after it and look at what arrived
 * before, instead of sleeping. The last tests fork a child that changes its user, to check that
 * neither side deals with a process of another user.
 */
#include "shell/instance_lock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fs.h"
#include "tests/support/loopback.h"
#include "tests/support/other_user.h"

namespace tessaron {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A safety net against a hung peer; no test relies on it for its verdict.
constexpr int kSafetyMs = 15000;

// Counts the wakes under the lock, so a waiter can tell a real one from a spurious return of the
// condition variable.
class CvWaker final : public Waker {
 public:
  void wake() override {
    std::lock_guard<std::mutex> g(lock);
    ++wakes;
    cv.notify_all();
  }
  std::mutex lock;
  std::condition_variable cv;
  int wakes = 0;
};

// A running instance server on a port of its own, with its event channel.
struct Server {
  // Declared before the channel, which is built from it; members are initialised in this order.
  std::shared_ptr<CvWaker> waker = std::make_shared<CvWaker>();
  EventChannel channel{waker};
  std::uint16_t port = 0;
  int sentinels = 0;

  explicit Server(InstanceServerOptions options = {}) {
    // Port 0 lets the system choose a free port, so tests running side by side don't collide. The
    // real number comes back in `bound`.
    auto bound = start_instance_server_at(0, channel.proxy(), options);
    EXPECT_TRUE(bound.ok());
    if (bound) port = *bound;
  }

  // The deep links of the Show events posted up to and including a fresh
  // sentinel request. The server serves one client at a time, so whatever
  // an earlier request posted has arrived by then.
  std::vector<std::optional<std::string>> shows_until_sentinel() {
    // The counter makes each sentinel's link unique within this server, so one call can't stop at
    // the sentinel of another.
    std::string sentinel = "tessaron://sentinel/" + std::to_string(++sentinels);
    EXPECT_TRUE(signal_instance_at(port, InstanceCommand::Show, sentinel));
    std::vector<std::optional<std::string>> links;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSafetyMs);
    for (;;) {
      for (ShellEvent& e : channel.take_all()) {
        // Expects nothing but Show events on this channel: `std::get` throws on any other kind.
        links.push_back(std::get<ev::Show>(e).deep_link);
        if (links.back() == sentinel) {
          // The sentinel itself is taken off again, so an empty result means that nothing else was
          // posted.
          links.pop_back();
          return links;
        }
      }
      std::unique_lock<std::mutex> g(waker->lock);
      int seen = waker->wakes;
      if (!waker->cv.wait_until(g, until, [&] { return waker->wakes > seen; })) {
        ADD_FAILURE() << "the sentinel never arrived";
        return links;
      }
    }
  }
};

// Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE and kill the test
// process. The result is ignored because some tests expect to be cut off in the middle of sending.
void send_text(int fd, std::string_view data) { (void)::send(fd, data.data(), data.size(), MSG_NOSIGNAL); }

// Everything the peer sends until it closes.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The limit applies to each wait, not to the whole answer.
    if (::poll(&p, 1, kSafetyMs) <= 0) {
      ADD_FAILURE() << "the peer never closed";
      return out;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Ends on an orderly close and on an error alike. A server that closes with input still unread
    // resets the connection, and for these tests that is a close too.
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(InstanceServer, RequestsAndAnswers) {
  struct Case {
    std::string request;
    std::string reply;
    std::vector<std::optional<std::string>> shows;
  };
  const std::string ok(kInstanceReply);
  // The tag decides whether there is an answer at all, and only `show` posts an event; other
  // commands are answered and do nothing. The link is everything after the second tab, trimmed, so
  // a further tab belongs to it, and an empty link counts as none. Bytes that are not valid UTF-8
  // make the whole line void.
  const Case cases[] = {
      {"tessaron-native/1\tshow\ttessaron://channels/1\n", ok, {"tessaron://channels/1"}},
      {"tessaron-native/1\tshow\t\n", ok, {std::nullopt}},
      {"tessaron-native/1\tshow\n", ok, {std::nullopt}},
      {"tessaron-native/1\n", ok, {}},
      {"tessaron-native/1\tping\ttessaron://channels/1\n", ok, {}},
      {"tessaron-native/1\tshow\t  tessaron://a  \r\n", ok, {"tessaron://a"}},
      {"tessaron-native/1\tshow\ttessaron://a\tb\n", ok, {"tessaron://a\tb"}},
      {"tessaron-native/1\tshow\ttessaron://eof", ok, {"tessaron://eof"}},
      {"tessaron-native/1\tfrobnicate\n", ok, {}},
      {"tessaron-native/2\tshow\n", "", {}},
      {"hello\n", "", {}},
      {"tessaron-native/1\tshow\t\xff\xfe\n", "", {}},
      {"", "", {}},
  };
  // Shared by all the cases, so a refused request also has to leave the server fit for the next
  // one.
  Server server;
  for (const Case& c : cases) {
    ScopedFd fd = test::connect_loopback(server.port);
    send_text(fd.get(), c.request);
    // A request without a line feed ends with the stream.
    if (c.request.empty() || c.request.back() != '\n') ::shutdown(fd.get(), SHUT_WR);
    EXPECT_EQ(read_to_end(fd.get()), c.reply) << c.request;
    EXPECT_THAT(server.shows_until_sentinel(), ElementsAreArray(c.shows)) << c.request;
  }
}

TEST(InstanceServer, AFloodWithoutLineFeedIsCutOffAndTheNextClientIsServed) {
  Server server;
  ScopedFd flood = test::connect_loopback(server.port);
  std::string junk(64 * 1024, 'a');
  // Sent from a second thread because 64 KiB may not fit the socket buffers: the send could block,
  // and the test would never get to reading.
  std::thread writer([&] { send_text(flood.get(), junk); });
  EXPECT_EQ(read_to_end(flood.get()), "");
  writer.join();
  EXPECT_TRUE(signal_instance_at(server.port, InstanceCommand::Show, "tessaron://after"));
  EXPECT_THAT(server.shows_until_sentinel(), ElementsAre("tessaron://after"));
}

TEST(InstanceServer, ASlowSenderIsCutOffAtTheDeadlineWithoutHoldingUpTheNext) {
  InstanceServerOptions options;
  options.line_timeout = std::chrono::milliseconds(600);
  Server server(options);
  ScopedFd slow = test::connect_loopback(server.port);
  const std::string line = "tessaron-native/1\tshow\ttessaron://slow\n";
  std::thread trickler([&] {
    // A valid request, a byte every 200 ms: each read is quick, the whole
    // line is not.
    send_text(slow.get(), line.substr(0, 20));
    for (char c : line.substr(20)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // Stops once the server has closed the connection, so the join below need not wait for the
      // rest of the line.
      if (::send(slow.get(), &c, 1, MSG_NOSIGNAL) != 1) break;
    }
  });
  // The next client is served while the slow one still trickles.
  ScopedFd next = test::connect_loopback(server.port);
  send_text(next.get(), "tessaron-native/1\tshow\ttessaron://next\n");
  EXPECT_EQ(read_to_end(next.get()), kInstanceReply);
  // Cut off without an answer, and the check below finds no event for the slow link either.
  EXPECT_EQ(read_to_end(slow.get()), "");
  trickler.join();
  EXPECT_THAT(server.shows_until_sentinel(), ElementsAre("tessaron://next"));
}

TEST(InstanceServer, ALaunchBehindIdlePeersStillHandsOver) {
  // Same-user peers that connect and never speak: each one held the
  // server for its whole deadline, longer than a launch waits.
  Server server;
  // Kept in the vector so that the connections stay open; a peer that closed would no longer
  // occupy the server.
  std::vector<ScopedFd> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(test::connect_loopback(server.port));
  EXPECT_TRUE(signal_instance_at(server.port, InstanceCommand::Show, "tessaron://behind"));
  EXPECT_THAT(server.shows_until_sentinel(), ElementsAre("tessaron://behind"));
}

TEST(InstanceServer, MorePeersThanItServesAtOnceMakeRoomForTheNewest) {
  InstanceServerOptions options;
  // Ten idle peers and the client make eleven connections for four places. Turning away the
  // newcomer instead of the oldest would fail the hand-over.
  options.max_connections = 4;
  Server server(options);
  std::vector<ScopedFd> idle;
  for (int i = 0; i < 10; ++i) idle.push_back(test::connect_loopback(server.port));
  EXPECT_TRUE(signal_instance_at(server.port, InstanceCommand::Show, "tessaron://newest"));
  EXPECT_THAT(server.shows_until_sentinel(), ElementsAre("tessaron://newest"));
  // The oldest were let go to make room.
  EXPECT_EQ(read_to_end(idle.front().get()), "");
}

TEST(InstanceServer, AnOverlongDeepLinkIsAnsweredAndDropped) {
  Server server;
  // 20 + 8000 characters, too long for the server to keep.
  const std::string link = "tessaron://channels/" + std::string(8000, '7');
  for (const std::string command : {"show", "ping"}) {
    ScopedFd fd = test::connect_loopback(server.port);
    // Written by hand: the client's writer would leave the link out.
    send_text(fd.get(), std::string(kInstanceTag) + "\t" + command + "\t" + link + "\n");
    EXPECT_EQ(read_to_end(fd.get()), kInstanceReply) << command;
    // The command was read before the line grew too long, so `show` still brings up the window,
    // only without a link, and `ping` posts nothing as usual.
    const std::vector<std::optional<std::string>> want = command == "show"
                                                             ? std::vector<std::optional<std::string>>{std::nullopt}
                                                             : std::vector<std::optional<std::string>>{};
    EXPECT_THAT(server.shows_until_sentinel(), ElementsAreArray(want)) << command;
  }
  // A line that is long before its command is known is not ours.
  ScopedFd fd = test::connect_loopback(server.port);
  // Here the line runs over before the tab that would end the command, so there is nothing to act
  // on and the connection closes unanswered.
  send_text(fd.get(), "tessaron-native/1\t" + std::string(8000, 's') + "\n");
  EXPECT_EQ(read_to_end(fd.get()), "");
}

TEST(InstanceClient, AnOverlongDeepLinkStillHandsOver) {
  Server server;
  const std::string link = "tessaron://channels/" + std::string(8000, '7');
  EXPECT_TRUE(signal_instance_at(server.port, InstanceCommand::Show, link));
  // The client leaves the link out and sends the bare command, so the launch still counts as
  // handed over.
  EXPECT_THAT(server.shows_until_sentinel(), ElementsAre(std::nullopt));
  // The link that still fits travels whole.
  const std::string fits = "tessaron://channels/" + std::string(kMaxInstanceLine - 60, '7');
  EXPECT_TRUE(signal_instance_at(server.port, InstanceCommand::Show, fits));
  EXPECT_THAT(server.shows_until_sentinel(), ElementsAre(fits));
}

TEST(InstanceServer, TheBoundPortIsTheLock) {
  Server first;
  // The first server still listens on this port, so binding it again fails, and that failure is
  // how a second server learns it is not alone.
  auto second = start_instance_server_at(first.port, first.channel.proxy());
  EXPECT_FALSE(second.ok());
}

TEST(InstanceServer, AfterTheLoopEndedAShowIsStillAnsweredAndDropped) {
  Server server;
  server.channel.close();
  EXPECT_TRUE(signal_instance_at(server.port, InstanceCommand::Show, "tessaron://late"));
  // Read directly, since a sentinel would be dropped by the closed channel as well and never
  // arrive.
  EXPECT_TRUE(server.channel.take_all().empty());
}

// A fake instance that answers one connection by a script.
struct FakeServer {
  ScopedFd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
  // Written by the thread and read only after the join, so it needs no lock.
  std::string received;
  std::thread thread;

  explicit FakeServer(std::function<void(int fd, std::string& received)> script) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener.get(), 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // Takes exactly one connection and then ends. A test has to connect once, or `join()` and the
    // destructor wait in `accept4` forever.
    thread = std::thread([this, script = std::move(script)] {
      ScopedFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.valid()) script(conn.get(), received);
    });
  }
  // Waits for the script to end; what the client sent.
  std::string join() {
    if (thread.joinable()) thread.join();
    return received;
  }
  ~FakeServer() { join(); }
};

// Reads the request line, then answers `reply`.
std::function<void(int, std::string&)> answer(std::string reply) {
  return [reply](int fd, std::string& received) {
    char c;
    // The request is read up to its line feed before the answer goes out, because closing with
    // unread input resets the connection and could cost the client the reply.
    while (::recv(fd, &c, 1, 0) == 1) {
      received += c;
      if (c == '\n') break;
    }
    send_text(fd, reply);
  };
}

TEST(InstanceClient, AgainstScriptedServers) {
  struct Case {
    const char* name;
    std::function<void(int, std::string&)> script;
    bool confirmed;
  };
  // Only the first line counts, with trailing blanks and a carriage return ignored; the rest must
  // match exactly, capitals included. A line that never ends must not confirm, nor keep the client
  // reading for good.
  const Case cases[] = {
      {"the reply", answer("tessaron-native/1 ok\n"), true},
      {"trailing blanks and a carriage return", answer("tessaron-native/1 ok  \r\n"), true},
      {"the reply without line feed, then the end", answer("tessaron-native/1 ok"), true},
      {"the reply and more lines", answer("tessaron-native/1 ok\nsomething else\n"), true},
      {"ok in capitals", answer("tessaron-native/1 OK\n"), false},
      {"another version", answer("tessaron-native/2 ok\n"), false},
      {"invalid text", answer("tessaron-native/1 ok\xff\n"), false},
      {"an endless line", answer(std::string(16 * 1024, 'x')), false},
      {"closed without answer", answer(""), false},
      {"no answer at all",
       [](int fd, std::string& received) {
         // Marks that the request was not recorded, as `read_to_end` below throws it away; the
         // loop then skips comparing it.
         received = "(held)";
         read_to_end(fd);  // until the client gives up
       },
       false},
  };
  for (const Case& c : cases) {
    FakeServer fake(c.script);
    bool confirmed = signal_instance_at(fake.port, InstanceCommand::Show, "tessaron://channels/9");
    // Joined before the checks, so the thread is done writing `received`.
    std::string received = fake.join();
    EXPECT_EQ(confirmed, c.confirmed) << c.name;
    if (received != "(held)") {
      EXPECT_EQ(received, "tessaron-native/1\tshow\ttessaron://channels/9\n") << c.name;
    }
  }
}

TEST(InstanceClient, NobodyListeningIsNoInstance) {
  // A port that was bound and given up: the connection is refused.
  std::uint16_t port;
  {
    ScopedFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    // The probe never listened and closes at the end of this block, so nobody answers on the port
    // afterwards.
    port = ntohs(addr.sin_port);
  }
  EXPECT_FALSE(signal_instance_at(port, InstanceCommand::Show, ""));
}

TEST(InstanceClient, SkipsEverythingWhenMultipleInstancesAreAllowed) {
  FakeServer fake(answer("tessaron-native/1 ok\n"));
  ::setenv("TESSARON_INSTANCE_PORT", std::to_string(fake.port).c_str(), 1);
  ::setenv("TESSARON_ALLOW_MULTIPLE", "1", 1);
  // Must return without connecting: the fake takes a single connection, and the next call needs
  // it.
  EXPECT_FALSE(signal_running_instance({"--hidden"}));
  ::setenv("TESSARON_ALLOW_MULTIPLE", "true", 1);
  // Only "1" allows several instances; "true" does not count. `--hidden` turns the command into a
  // ping, so the running window is not brought up, but the link from the arguments still travels
  // along.
  EXPECT_TRUE(signal_running_instance({"--hidden", "tessaron://invite/x"}));
  EXPECT_EQ(fake.join(), "tessaron-native/1\tping\ttessaron://invite/x\n");
  ::unsetenv("TESSARON_ALLOW_MULTIPLE");
  ::unsetenv("TESSARON_INSTANCE_PORT");
}

// The other user's side runs in a child process that gives up root.
using test::become_other_user;
using test::kNoSetuid;

TEST(InstanceLockUsers, AnotherUsersClientIsNotServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Server server;
  // The server is bound before the fork, so the child knows the port. Its threads exist in the
  // parent only.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // `_exit` leaves at once, so the child doesn't go on with the parent's test run or its
    // cleanup. The exit code is the verdict: 0 for not answered, 1 for answered, `kNoSetuid` when
    // the user couldn't be changed.
    if (!become_other_user()) ::_exit(kNoSetuid);
    ::_exit(signal_instance_at(server.port, InstanceCommand::Show, "tessaron://foreign") ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoSetuid) GTEST_SKIP() << "can't change user here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the foreign client was answered";
  // The sentinel comes from the server's own user and gets through, so an empty list means the
  // foreign request posted nothing.
  EXPECT_THAT(server.shows_until_sentinel(), ::testing::IsEmpty());
}

TEST(InstanceLockUsers, AnotherUsersListenerIsNoInstance) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  int fds[2];
  // Carries the port from the child to the parent. A port of 0 means the child couldn't change its
  // user or set up the listener.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ScopedFd read_end(fds[0]), write_end(fds[1]);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::uint16_t port = 0;
    // The user changes before the socket is made, so the listener belongs to the other user.
    if (become_other_user()) {
      // Answers every request as a running instance would.
      ScopedFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(listener.get(), 4) == 0 &&
          ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
      (void)!::write(write_end.get(), &port, sizeof port);
      // Never ends by itself; the parent kills the child when it has its result.
      for (;;) {
        int conn = ::accept(listener.get(), nullptr, nullptr);
        if (conn < 0) continue;
        send_text(conn, kInstanceReply);
        ::close(conn);
      }
    }
    (void)!::write(write_end.get(), &port, sizeof port);
    ::_exit(kNoSetuid);
  }
  // With this copy closed the child holds the only write end. If it dies before writing, the read
  // below returns 0 and the assertion fails, where it would otherwise block for good.
  write_end.reset();
  std::uint16_t port = 0;
  ASSERT_EQ(::read(read_end.get(), &port, sizeof port), static_cast<ssize_t>(sizeof port));
  bool confirmed = port != 0 && signal_instance_at(port, InstanceCommand::Show, "tessaron://x");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Skips only after the child was killed and waited for, so no process is left behind.
  if (port == 0) GTEST_SKIP() << "can't change user here";
  EXPECT_FALSE(confirmed);
}

}  // namespace
}  // namespace tessaron
