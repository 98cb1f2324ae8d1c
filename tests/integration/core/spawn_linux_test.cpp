/*
 * Starts real programs and checks what they inherit: their descriptors, their environment and the
 * error when they can't start. A successful spawn gives a pid that the caller owns, so each test
 * must wait for it or leave a zombie behind.
 */
#include "core/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "core/fs.h"
#include "tests/support/helper_process.h"
#include "tests/support/test_env.h"

namespace tessaron {
namespace {

// Retries when a signal interrupts the wait. Gives the exit code, or -1 for a child that a signal
// ended.
int wait_exit(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SpawnProgram, TheChildGetsDescriptorsZeroToTwoOnly) {
  // Descriptors a library opened without close-on-exec, low and high.
  ScopedFd leaky(::open("/dev/null", O_RDONLY));
  // Copies to the lowest free number from 200 up, again without close-on-exec, so closing just the
  // first few descriptors would not pass.
  ScopedFd high(::fcntl(leaky.get(), F_DUPFD, 200));
  ASSERT_TRUE(leaky.valid() && high.valid());
  // The spawn returns once the child has started the program. A static
  // one: a dynamic loader holds each library open for a moment.
  auto pid = spawn_program({test::idle_program().string()});
  ASSERT_TRUE(pid) << pid.error();
  const fs::path fds = "/proc/" + std::to_string(*pid) + "/fd";
  std::vector<std::string> held;
  for (const auto& entry : fs::directory_iterator(fds)) held.push_back(entry.path().filename().string());
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, (std::vector<std::string>{"0", "1", "2"}));
  // Its input is /dev/null, so it never reads ours.
  EXPECT_EQ(fs::read_symlink(fds / "0"), "/dev/null");
  ::kill(*pid, SIGKILL);
  wait_exit(*pid);
}

TEST(SpawnProgram, TheEnvironmentIsTheOneGiven) {
  test::TempDir dir;
  test::EnvGuard env;
  env.set("TESSARON_RESTARTED", "old");
  const std::string out = (dir.path() / "env").string();
  // The shell takes the argument after the script as $0, so the output path needs no quoting
  // inside the script. Our own value is "old"; reading "1" proves that the given environment was
  // used.
  auto pid = spawn_program({"/bin/sh", "-c", "printf %s \"$TESSARON_RESTARTED\" > \"$0\"", out},
                           SpawnOptions{.environment = environment_with("TESSARON_RESTARTED", "1")});
  ASSERT_TRUE(pid);
  EXPECT_EQ(wait_exit(*pid), 0);
  EXPECT_EQ(read_file(out).value_or("?"), "1");
}

TEST(SpawnProgram, AProgramThatCantStartIsAnErrorWithTheReason) {
  test::TempDir dir;
  struct Row {
    std::vector<std::string> argv;
    SpawnOptions options;
  };
  // An absent path, a name not on the search path, a folder, and no program at all.
  const Row rows[] = {
      {{(dir.path() / "missing").string()}, {}},
      {{"tessaron-no-such-program"}, SpawnOptions{.search_path = true}},
      {{dir.path().string()}, {}},
      {{}, {}},
  };
  for (const auto& row : rows) {
    auto pid = spawn_program(row.argv, row.options);
    ASSERT_FALSE(pid) << (row.argv.empty() ? "" : row.argv[0]);
    EXPECT_FALSE(pid.error().empty());
  }
}

TEST(SpawnProgram, ASearchedProgramIsFoundOnThePath) {
  auto pid = spawn_program({"true"}, SpawnOptions{.search_path = true});
  ASSERT_TRUE(pid);
  EXPECT_EQ(wait_exit(*pid), 0);
}

}  // namespace
}  // namespace tessaron
