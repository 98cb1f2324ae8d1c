/*
 * Starts xdg-open for a URL that passes the link rule and leaves the waiting to a detached thread.
 * The spawn settings live in a local object until the call returns. The returned status covers
 * only the start; a bad exit later reaches the log, not the caller.
 */
#include "shell/open_external.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "core/fs.h"
#include "core/links.h"
#include "core/log.h"
#include "core/thread.h"

extern char** environ;

namespace tessaron {
namespace {

constexpr const char* kTarget = "tessaron_native";

// posix_spawn's helper objects, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Status open_external(const std::string& url) {
  if (!may_open_externally(url)) return {};
  SpawnSetup setup;
  // The opener reads end of file on its standard input instead of sharing ours.
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // We ignore SIGPIPE and the UI thread may block signals; the opener
  // starts with the defaults.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  // The two signal sets above take effect only through these flags.
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string program = "xdg-open";
  // argv needs writable char pointers, hence the local copies.
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so `err` is used below and not errno.
  const int err = posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv, environ);
  if (err != 0) {
    const std::string reason = "xdg-open couldn't be started (" + errno_text(err) + ")";
    LOG_WARN(kTarget, "couldn't open {}: {}", url, reason);
    return fail(reason);
  }
  // `pid` and `url` are captured by value because the thread can outlive this call. Waiting for
  // the child also keeps it from remaining as a zombie.
  spawn_detached("open-external", [pid, url] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    const std::string reason = WIFEXITED(status) ? "xdg-open exited with status " + std::to_string(WEXITSTATUS(status))
                                                 : "xdg-open was ended by a signal";
    LOG_WARN(kTarget, "couldn't open {}: {}", url, reason);
  });
  return {};
}

}  // namespace tessaron
