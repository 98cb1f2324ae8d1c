#include "core/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <csignal>

#include "core/fs.h"

extern char** environ;

namespace tessaron {
namespace {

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
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<int> spawn_program(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty() || argv[0].empty()) return fail("no program to start");
  SpawnSetup setup;
  int err = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Descriptors opened without close-on-exec, by us or by a library, stop here.
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  // We ignore SIGPIPE and threads may block signals; the child starts with the defaults.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  if (err == 0) err = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  if (err == 0) err = posix_spawnattr_setsigmask(&setup.attr, &none);
  if (err == 0) err = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (err != 0) return fail(errno_text(err));

  std::vector<std::string> args = argv;
  std::vector<char*> arg_ptrs = pointers(args);
  std::vector<std::string> env_texts;
  std::vector<char*> env_ptrs;
  char** envp = environ;
  if (options.environment) {
    env_texts = *options.environment;
    env_ptrs = pointers(env_texts);
    envp = env_ptrs.data();
  }
  pid_t pid = 0;
  err = options.search_path ? posix_spawnp(&pid, arg_ptrs[0], &setup.actions, &setup.attr, arg_ptrs.data(), envp)
                            : posix_spawn(&pid, arg_ptrs[0], &setup.actions, &setup.attr, arg_ptrs.data(), envp);
  if (err != 0) return fail(errno_text(err));
  return static_cast<int>(pid);
}

std::vector<std::string> environment_with(const std::string& name, const std::string& value) {
  const std::string prefix = name + "=";
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with(prefix)) out.emplace_back(entry);
  }
  out.push_back(prefix + value);
  return out;
}

}  // namespace tessaron
