#pragma once
// Acting as another user of the machine: a forked child that gives up root
// for a uid that no account of the machine uses.
#include <sys/types.h>
#include <unistd.h>

namespace tessaron::test {

inline constexpr uid_t kOtherUser = 65534;
// The exit status of a child that couldn't change its user.
inline constexpr int kNoSetuid = 2;

// Gives up root for kOtherUser; false when the system refuses.
inline bool become_other_user() { return ::setgid(kOtherUser) == 0 && ::setuid(kOtherUser) == 0; }

}  // namespace tessaron::test
