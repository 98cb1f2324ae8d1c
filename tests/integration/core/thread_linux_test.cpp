// A thread the system can't start is an answer to its caller, not the end
// of the process.
#include "core/thread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/child_process.h"

namespace tessaron {
namespace {

// Leaves the process room for a few pages more than it maps now: no new
// thread stack fits.
bool leave_no_room_for_a_stack() {
  std::ifstream statm("/proc/self/statm");
  unsigned long pages = 0;
  if (!(statm >> pages)) return false;
  const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
  const rlimit limit{now + (1 << 20), now + (1 << 20)};
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

TEST(Threads, AThreadThatCannotStartIsReportedToTheCaller) {
  const int status = test::run_in_child([] {
    if (!leave_no_room_for_a_stack()) ::_exit(3);
    bool ran = false;
    const Status detached = spawn_detached("too-many", [&ran] { ran = true; });
    if (detached) ::_exit(4);
    if (detached.error().find("couldn't start the thread too-many") != 0) ::_exit(5);
    if (spawn_thread("too-many", [&ran] { ran = true; })) ::_exit(6);
    if (ran) ::_exit(7);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tessaron
