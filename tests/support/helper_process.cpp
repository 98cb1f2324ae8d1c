/*
 * Spawns helper programs and ends them with SIGKILL through their pid. A pid_ of -1 means there is
 * nothing left to kill or reap, which makes stop() harmless to repeat and lets the destructor call
 * it after a test already has.
 */
#include "tests/support/helper_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace tessaron::test {

fs::path idle_program() { return fs::path(TESSARON_TEST_IDLE_PROGRAM); }

fs::path copy_idle_program(const fs::path& path) {
  fs::copy_file(idle_program(), path, fs::copy_options::overwrite_existing);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  return path;
}

HelperProcess::HelperProcess(const fs::path& exe, const std::vector<std::string>& argv,
                             const std::optional<fs::path>& cwd) {
  std::vector<std::string> args = argv;
  std::vector<char*> arg_ptrs;
  // The pointers lead into args, which must not change until the spawn is done; the null ends the
  // list as exec requires.
  for (auto& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
  // glibc's posix_spawn returns after the exec, so the process table
  // already shows `exe` when this constructor ends.
  const int rc = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, arg_ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // No child exists, so the pid is reset before throwing.
    pid_ = -1;
    throw std::runtime_error("couldn't start " + exe.string());
  }
}

HelperProcess::~HelperProcess() { stop(); }

void HelperProcess::end_unreaped() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Until it is reaped, the child keeps its pid and its entry in the process table, so pid_ stays
  // valid for stop().
  siginfo_t info{};
  // WNOWAIT: wait for the end without taking the exit status.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

void HelperProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Once reaped, the number may be given to another process, so it must not be signalled again.
  pid_ = -1;
}

}  // namespace tessaron::test
