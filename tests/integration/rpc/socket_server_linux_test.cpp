/*
 * Starts the socket server in temporary folders and checks which numbered path it takes, what it
 * refuses to touch, whom it warns about and how it serves and numbers its clients. Servers are
 * never stopped here, so callbacks share ownership of a `Recorder` instead of pointing into the
 * test. Tests start a server, talk to it through `RpcClient`, and wait on the recorder for updates
 * from the server's threads. What depends on the state of the whole process runs in a child: the
 * client numbering, the descriptor limit and the installed logger.
 */
#include "core/rpc/socket_server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/env.h"
#include "core/log.h"
#include "rpc_client.h"
#include "tests/support/recording_logger.h"
#include "tests/support/test_env.h"

namespace tessaron::test {
namespace {

// Cuts off "rpc-" and compares the rest as a number, because as text "rpc-10" would sort before
// "rpc-9".
std::uint64_t socket_number(const std::string& socket_id) { return std::stoull(socket_id.substr(4)); }

// Collects what the server reports, and lets the test wait for it. Shared
// with the server's threads, which may outlive the test.
struct Recorder {
  // Guards `updates`, which the server's threads append to.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<RpcActivityUpdate> updates;

  // The updates once there are at least `n` (a hang guard, not a timing check).
  std::vector<RpcActivityUpdate> wait_for(std::size_t n) {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait_for(guard, std::chrono::seconds(30), [&] { return updates.size() >= n; });
    return updates;
  }
};

// The callback holds its own reference to the recorder, so a late update from a server thread
// still finds it alive after the test has returned.
std::shared_ptr<const RpcCallback> record_into(const std::shared_ptr<Recorder>& recorder) {
  return std::make_shared<const RpcCallback>([recorder](RpcActivityUpdate u) {
    std::lock_guard<std::mutex> guard(recorder->lock);
    recorder->updates.push_back(std::move(u));
    recorder->changed.notify_all();
  });
}

// The path is live as long as the returned descriptor is open. Closing it leaves the socket file
// behind, which is how a stale socket is made. The path must fit `sun_path`, 108 bytes on Linux
// with its closing zero.
ScopedFd listening_socket(const fs::path& path) {
  ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  return fd;
}

enum class Occupant { Live, Stale, Folder, File };

// A stale socket is taken over, and everything else is passed by. With two live sockets, a folder
// and a stale socket the server skips 0, 1 and 2 and takes 3.
TEST(RpcSocketServer, TakesTheFirstPathNoLiveServerHolds) {
  struct Case {
    std::vector<Occupant> occupants;  // of discord-ipc-0, -1, ...
    int chosen;
  };
  using O = Occupant;
  const Case cases[] = {
      {{}, 0},
      {{O::Live}, 1},
      {{O::Stale}, 0},
      {{O::Live, O::Stale}, 1},
      {{O::Folder, O::File}, 2},
      {{O::Live, O::Live, O::Folder, O::Stale}, 3},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // Holds the listeners open until the case is over; dropped earlier, they would turn into stale
    // sockets.
    std::vector<ScopedFd> live;
    for (std::size_t n = 0; n < c.occupants.size(); ++n) {
      const fs::path path = dir.path() / ("discord-ipc-" + std::to_string(n));
      switch (c.occupants[n]) {
        case O::Live: live.push_back(listening_socket(path)); break;
        // The result is dropped at once, so the listener closes and only its file stays.
        case O::Stale: (void)listening_socket(path); break;
        case O::Folder: fs::create_directory(path); break;
        case O::File: std::ofstream(path) << "keep me"; break;
      }
    }
    auto started = start_rpc_server(record_into(std::make_shared<Recorder>()), dir.path());
    ASSERT_TRUE(started.ok()) << started.error();
    const std::string expected = (dir.path() / ("discord-ipc-" + std::to_string(c.chosen))).string();
    EXPECT_EQ(*started, expected);

    struct stat st {};
    // `lstat` looks at the path itself, so a symbolic link to a socket would not pass. Mode 0600
    // lets only the owner connect.
    ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // What isn't a socket is never removed.
    for (std::size_t n = 0; n < c.occupants.size(); ++n) {
      const fs::path path = dir.path() / ("discord-ipc-" + std::to_string(n));
      if (c.occupants[n] == O::Folder) {
        EXPECT_TRUE(fs::is_directory(path));
      } else if (c.occupants[n] == O::File) {
        EXPECT_EQ(*read_file(path), "keep me");
      }
    }

    // A full handshake shows that the new server answers on this path, not just that a socket file
    // is there.
    RpcClient client = RpcClient::connect_to(expected);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.handshake());
    EXPECT_EQ(client.read(), (Reply{1, kReady}));
  }
}

// A live server of another user on a lower number gets the games first;
// nothing here can stop that, so the user is told. Root made those sockets
// and gave them away, as another user's server would have them.
TEST(RpcSocketServerUsers, ALiveLowerSocketOfAnotherUserIsWarnedAbout) {
  constexpr uid_t kOtherUid = 54321;
  enum class Kind { OwnLive, OtherLive, OtherStale };
  struct Case {
    std::vector<Kind> occupants;  // of discord-ipc-0, -1, ...
    int chosen;
    int warned;  // the socket named in the warning; -1 for none
  };
  using K = Kind;
  // The warning needs a socket that is live, belongs to someone else and has a lower number than
  // the chosen one. A stale one of another user is simply replaced, as in the last case, where the
  // server gets number 0 and has nothing to report.
  const Case cases[] = {
      {{K::OwnLive}, 1, -1},
      {{K::OtherLive}, 1, 0},
      {{K::OwnLive, K::OtherLive}, 2, 1},
      {{K::OtherStale}, 0, -1},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's socket";
  RecordingLogger* logger = recording_logger();
  ASSERT_NE(logger, nullptr);
  for (const Case& c : cases) {
    TempDir dir;
    // The mode /tmp usually has: everyone may create files, and the sticky bit keeps users from
    // removing each other's.
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    std::vector<ScopedFd> live;
    for (std::size_t n = 0; n < c.occupants.size(); ++n) {
      const fs::path path = dir.path() / ("discord-ipc-" + std::to_string(n));
      ScopedFd fd = listening_socket(path);
      if (c.occupants[n] != K::OwnLive) {
        ASSERT_EQ(::chown(path.c_str(), kOtherUid, kOtherUid), 0);
      }
      if (c.occupants[n] != K::OtherStale) live.push_back(std::move(fd));
    }
    // The logger is shared by all the cases, so only lines after this mark belong to the server
    // started next.
    const std::size_t mark = logger->mark();
    auto started = start_rpc_server(record_into(std::make_shared<Recorder>()), dir.path());
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(*started, (dir.path() / ("discord-ipc-" + std::to_string(c.chosen))).string());
    const auto lines = logger->since(mark, "tessaron_core::rpc");
    if (c.warned < 0) {
      EXPECT_THAT(lines, ::testing::IsEmpty());
    } else {
      const std::string taken = (dir.path() / ("discord-ipc-" + std::to_string(c.warned))).string();
      EXPECT_THAT(lines, ::testing::ElementsAre("WARN tessaron_core::rpc " + taken +
                                                " belongs to another user (uid 54321): games will talk to that "
                                                "user's rich-presence server first"));
    }
  }
}

TEST(RpcSocketServer, WithAllTenTakenThereIsNoServer) {
  TempDir dir;
  auto recorder = std::make_shared<Recorder>();
  // Each server keeps running after its path is returned, so the next one finds the lower numbers
  // live and moves up by one. After numbers 0 to 9 there is nothing left to try.
  for (int n = 0; n < 10; ++n) {
    auto started = start_rpc_server(record_into(recorder), dir.path());
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(*started, (dir.path() / ("discord-ipc-" + std::to_string(n))).string());
  }
  auto eleventh = start_rpc_server(record_into(recorder), dir.path());
  ASSERT_FALSE(eleventh.ok());
  EXPECT_EQ(eleventh.error(), "every discord-ipc pipe is taken");
}

TEST(RpcSocketServer, AFolderThatCantHoldSocketsIsReported) {
  TempDir dir;
  auto recorder = std::make_shared<Recorder>();
  auto missing = start_rpc_server(record_into(recorder), dir.path() / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error(), ::testing::HasSubstr("couldn't listen on"));
  // The name alone has 120 characters, more than the 108 bytes of `sun_path`, so it can't fit
  // wherever the temporary folder lies.
  auto too_long = start_rpc_server(record_into(recorder), dir.path() / std::string(120, 'd'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_THAT(too_long.error(), ::testing::HasSubstr("too long"));
}

TEST(RpcSocketServer, EveryClientIsServedOnItsOwnWithANewSocketId) {
  TempDir dir;
  auto recorder = std::make_shared<Recorder>();
  auto started = start_rpc_server(record_into(recorder), dir.path());
  ASSERT_TRUE(started.ok()) << started.error();

  constexpr int kClients = 8;
  std::vector<RpcClient> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(RpcClient::connect_to(*started));
    ASSERT_TRUE(clients.back().connected());
  }
  // Handshakes in reverse order: each client has its own session.
  for (int i = kClients - 1; i >= 0; --i) ASSERT_TRUE(clients[i].handshake());
  // Each client reads its reply before the next one sends, so the updates come in index order and
  // `updates[i]` belongs to client `i`. The handshake replies wait in each socket until they are
  // read here.
  for (int i = 0; i < kClients; ++i) {
    ASSERT_EQ(clients[i].read(), (Reply{1, kReady}));
    ASSERT_TRUE(clients[i].set_activity(R"({"pid":)" + std::to_string(100 + i) + R"(,"activity":{}})"));
    ASSERT_TRUE(clients[i].read().has_value());
  }
  auto updates = recorder->wait_for(kClients);
  ASSERT_EQ(updates.size(), std::size_t{kClients});
  // Accepted in connection order. Other servers of this process share the
  // numbering (see the child test for exact numbers), so only the order counts.
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(updates[i].pid, 100u + i);
    if (i > 0) {
      EXPECT_GT(socket_number(updates[i].socket_id), socket_number(updates[i - 1].socket_id));
    }
  }

  // One goes away: its activity is cleared; back again, it is a new socket.
  clients[2].close();
  updates = recorder->wait_for(kClients + 1);
  ASSERT_EQ(updates.size(), std::size_t{kClients + 1});
  // The clear repeats the socket ID and the pid of the client that left, 100 + 2.
  EXPECT_EQ(updates.back(), (RpcActivityUpdate{updates[2].socket_id, "12345678901234567", 102, std::nullopt}));
  RpcClient again = RpcClient::connect_to(*started);
  ASSERT_TRUE(again.handshake());
  ASSERT_EQ(again.read(), (Reply{1, kReady}));
  ASSERT_TRUE(again.set_activity(R"({"activity":{}})"));
  ASSERT_TRUE(again.read().has_value());
  // Ten updates by now: eight shown, one cleared, one shown by the new connection. Its number is
  // compared with the last of the eight, the highest given before.
  updates = recorder->wait_for(kClients + 2);
  EXPECT_GT(socket_number(updates.back().socket_id), socket_number(updates[kClients - 1].socket_id));
}

// Run alone in a fresh process by the test below.
TEST(DISABLED_RpcSocketServerChild, NumbersClientsFromOne) {
  // The DISABLED_ prefix keeps this out of ordinary runs, and the variable stops a run that
  // includes disabled tests from executing it in a process where numbers were already given out.
  ASSERT_TRUE(env_flag_is_one("TESSARON_TEST_RPC_CHILD")) << "runs in a child process";
  TempDir dir;
  auto recorder = std::make_shared<Recorder>();
  auto started = start_rpc_server(record_into(recorder), dir.path());
  ASSERT_TRUE(started.ok()) << started.error();
  auto show = [&](RpcClient& client) {
    ASSERT_TRUE(client.handshake());
    ASSERT_EQ(client.read(), (Reply{1, kReady}));
    ASSERT_TRUE(client.set_activity(R"({"activity":{}})"));
    ASSERT_TRUE(client.read().has_value());
  };
  // Both connect before either speaks, so the numbers follow the order of connecting.
  RpcClient first = RpcClient::connect_to(*started);
  RpcClient second = RpcClient::connect_to(*started);
  show(first);
  show(second);
  // The clear this causes has to be recorded before the next client shows anything, or the last
  // two IDs could change places; the wait for three updates sees to that.
  first.close();
  (void)recorder->wait_for(3);
  RpcClient again = RpcClient::connect_to(*started);
  show(again);
  std::vector<std::string> ids;
  for (const auto& u : recorder->wait_for(4)) ids.push_back(u.socket_id);
  // Shown, shown, cleared, shown. Number 1 is free again by then, but the new client gets 3:
  // numbers are not reused.
  EXPECT_THAT(ids, ::testing::ElementsAre("rpc-1", "rpc-2", "rpc-1", "rpc-3"));
}

TEST(RpcSocketServer, ClientsOfARunAreNumberedFromOne) {
  const auto child =
      run_test_in_child("DISABLED_RpcSocketServerChild.NumbersClientsFromOne", {{"TESSARON_TEST_RPC_CHILD", "1"}});
  ASSERT_EQ(child.exit_code, 0) << child.out << child.err;
  // The exit code alone is not enough, because by default a filter that matches no test also exits
  // with 0.
  EXPECT_THAT(child.out, ::testing::HasSubstr("[  PASSED  ] 1 test"));
}

// Keeps the warnings, and lets the test wait for the first one.
class WarningLog final : public log::Logger {
 public:
  bool enabled(log::Level level, std::string_view) const override { return level <= log::Level::Warn; }
  void log(const log::Record& record) override {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back(std::string(record.message));
    changed_.notify_all();
  }
  void flush() override {}
  // After 30 seconds without a warning it returns an empty list, which then fails the caller's
  // match.
  std::vector<std::string> wait_for_one() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait_for(guard, std::chrono::seconds(30), [&] { return !lines_.empty(); });
    return lines_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Run alone in a fresh process by the test below: it changes the process's
// descriptor limit and installs the logger.
TEST(DISABLED_RpcSocketServerChild, AcceptRetriesWhenOutOfDescriptors) {
  ASSERT_TRUE(env_flag_is_one("TESSARON_TEST_RPC_CHILD")) << "runs in a child process";
  auto owned = std::make_unique<WarningLog>();
  // The logger takes over the object in the next step; this pointer is only for looking at it
  // afterwards.
  WarningLog* warnings = owned.get();
  ASSERT_TRUE(log::set_logger(std::move(owned)));
  log::set_max_level(log::Level::Warn);
  TempDir dir;
  auto started = start_rpc_server(record_into(std::make_shared<Recorder>()), dir.path());
  ASSERT_TRUE(started.ok()) << started.error();

  // Opened while descriptors can still be had, since the process gets no new one once the limit is
  // lowered.
  ScopedFd client_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ScopedFd lowest(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  // A new descriptor gets the lowest free number, so all the numbers below this one are in use.
  // With 0 to 8 open, `lowest` is 9, and a limit of 9 allows only numbers up to 8. Once `lowest`
  // is closed, the server's accept would need 9 and fails.
  tight.rlim_cur = static_cast<rlim_t>(lowest.get());
  lowest.reset();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, started->c_str());
  // Succeeds although the server can't accept: the kernel puts the connection in the listener's
  // queue, where it waits for a later try.
  ASSERT_EQ(::connect(client_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_THAT(warnings->wait_for_one(),
              ::testing::ElementsAre(::testing::StartsWith("couldn't accept a rich-presence client, retrying: ")));
  // With the limit back, a retry can take the waiting client from the queue. The handshake below
  // proves that it does.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  // A hang guard: a server that gave up never answers.
  const timeval guard{30, 0};
  ASSERT_EQ(::setsockopt(client_fd.get(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard), 0);
  RpcClient client(std::move(client_fd));
  ASSERT_TRUE(client.handshake());
  EXPECT_EQ(client.read(), (Reply{1, kReady}));
}

// The sanitizers' own checks open descriptors and misreport without them,
// so that build has no such test.
#ifndef __SANITIZE_ADDRESS__
TEST(RpcSocketServer, AcceptingGoesOnAfterRunningOutOfDescriptors) {
  const auto child = run_test_in_child("DISABLED_RpcSocketServerChild.AcceptRetriesWhenOutOfDescriptors",
                                       {{"TESSARON_TEST_RPC_CHILD", "1"}});
  ASSERT_EQ(child.exit_code, 0) << child.out << child.err;
  EXPECT_THAT(child.out, ::testing::HasSubstr("[  PASSED  ] 1 test"));
}
#endif

TEST(RpcSocketServer, SocketFolderFromTheEnvironment) {
  struct Case {
    std::optional<std::string> xdg, tmpdir, tmp, temp;
    std::string dir;
  };
  // The first variable with a value wins, in the order of the fields, with /tmp as the last
  // resort. An empty value counts as unset: with the first two empty, the third one is used.
  const Case cases[] = {
      {"/run/user/1000", "/a", "/b", "/c", "/run/user/1000"},
      {std::nullopt, "/a", "/b", "/c", "/a"},
      {"", "", "/b", "/c", "/b"},
      {std::nullopt, std::nullopt, std::nullopt, "/c", "/c"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/tmp"},
  };
  for (const Case& c : cases) {
    EnvGuard env;
    env.set("XDG_RUNTIME_DIR", c.xdg);
    env.set("TMPDIR", c.tmpdir);
    env.set("TMP", c.tmp);
    env.set("TEMP", c.temp);
    EXPECT_EQ(rpc_socket_dir(), fs::path(c.dir));
  }
}

}  // namespace
}  // namespace tessaron::test
