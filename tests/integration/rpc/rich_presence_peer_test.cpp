// The server against a public rich-presence client library (npm), run by
// node. Skips when node or the library isn't installed (scripts/setup
// installs both); a whole scripts/test run fails on that skip.
#include <sys/wait.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/rpc/socket_server.h"
#include "tests/support/test_env.h"

namespace tessaron::test {
namespace {

const fs::path kPeers = fs::path(TESSARON_TEST_SOURCE_DIR) / "tests" / "peers";

// Shared by the server's callback and the test body, which may run on different threads: `lock`
// guards `list`, and `changed` is signalled after each addition.
struct Updates {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<RpcActivityUpdate> list;
};

TEST(RichPresencePeer, AClientLibraryShowsAndClearsAnActivity) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  if (!fs::exists(kPeers / "node_modules" / "@xhayper" / "discord-rpc"))
    GTEST_SKIP() << "the peer library is not installed (npm ci in tests/peers)";

  TempDir dir;
  auto updates = std::make_shared<Updates>();
  auto started = start_rpc_server(std::make_shared<const RpcCallback>([updates](RpcActivityUpdate u) {
                                    std::lock_guard<std::mutex> guard(updates->lock);
                                    updates->list.push_back(std::move(u));
                                    updates->changed.notify_all();
                                  }),
                                  dir.path());
  ASSERT_TRUE(started.ok()) << started.error();

  // The server got the directory as an argument; the client finds the socket through
  // XDG_RUNTIME_DIR, which node inherits from this process.
  EnvGuard env;
  env.set("XDG_RUNTIME_DIR", dir.path().string());
  // Errors are merged into the output, where a failed assertion prints them; a stray line also
  // breaks the exact comparison below.
  const std::string command = "cd '" + kPeers.string() + "' && node rich_presence_peer.mjs 12345678901234567 2>&1";
  FILE* peer = ::popen(command.c_str(), "r");
  ASSERT_NE(peer, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, peer)) out.append(buf, n);
  // The output has been read to its end by now, so the child can't be stuck on a full pipe while
  // pclose waits for it.
  const int status = ::pclose(peer);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "the peer can't run with this node";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;

  // Used twice: the client must get this text back, and the server's callback must have received
  // the same activity.
  const std::string activity =
      R"({"application_id":"12345678901234567","assets":{"large_image":"map"},"buttons":["Watch"],)"
      R"("details":"Ranked","flags":0,"metadata":{"button_urls":["https://example.test/"]},)"
      R"("party":{"id":"party-1","size":[2,5]},"state":"In a match","timestamps":{"start":1700000000000},"type":0})";
  EXPECT_EQ(out, R"({"step":"ready","user":"tessaron","id":"1187342096513470826"})"
                 "\n"
                 R"({"step":"shown","data":)" +
                     activity + "}\n" +
                     R"({"step":"closed"})"
                     "\n");

  // The clearing update comes from the client's thread once it sees the
  // peer's end; the wait is a hang guard only.
  std::unique_lock<std::mutex> guard(updates->lock);
  // The predicate is tested before sleeping, so updates that came earlier aren't missed. A timeout
  // falls through to the size check, which then fails.
  updates->changed.wait_for(guard, std::chrono::seconds(30), [&] { return updates->list.size() >= 2; });
  ASSERT_EQ(updates->list.size(), 2u);
  EXPECT_EQ(updates->list[0].client_id, "12345678901234567");
  EXPECT_EQ(updates->list[0].pid, 4242u);
  ASSERT_TRUE(updates->list[0].activity.has_value());
  EXPECT_EQ(json_compact(*updates->list[0].activity), activity);
  // The socket id isn't known beforehand, so it is taken from the first update; the clearing one
  // must name the same socket, client and pid, with no activity.
  EXPECT_EQ(updates->list[1], (RpcActivityUpdate{updates->list[0].socket_id, "12345678901234567", 4242, std::nullopt}));
}

}  // namespace
}  // namespace tessaron::test
