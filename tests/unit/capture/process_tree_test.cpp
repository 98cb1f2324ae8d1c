/*
 * Checks the walk from a process up through its parents, on a hand-made map and on the live
 * system's.
 */
#include "capture/process_tree.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace tessaron::capture {
namespace {

TEST(ProcessTree, FollowsParentsUpToTheRoot) {
  // 1 <- 10 <- 20 <- 30, 1 <- 11, and a loop 40 <-> 41 from a torn read.
  const ParentMap parents = {{10, 1}, {20, 10}, {30, 20}, {11, 1}, {40, 41}, {41, 40}};
  struct Case {
    std::uint32_t pid, root;
    bool in;
  };
  // A process belongs to its own tree, and the walk only goes upwards, so 10 isn't in 20. Unknown
  // pids are in no tree, and the loop at 40 must still end.
  const Case cases[] = {
      {10, 10, true},  {30, 10, true},  {30, 20, true}, {11, 10, false}, {10, 20, false},
      {99, 10, false}, {40, 10, false}, {30, 1, true},  {0, 10, false},
  };
  for (const auto& c : cases) EXPECT_EQ(in_process_tree(c.pid, c.root, parents), c.in) << c.pid << " in " << c.root;
}

TEST(ProcessTree, ReadsTheLiveProcesses) {
  const ParentMap parents = read_parent_map();
  const auto self = static_cast<std::uint32_t>(getpid());
  ASSERT_TRUE(parents.count(self));
  EXPECT_EQ(parents.at(self), static_cast<std::uint32_t>(getppid()));
  EXPECT_TRUE(in_process_tree(self, static_cast<std::uint32_t>(getppid()), parents));
}

}  // namespace
}  // namespace tessaron::capture
