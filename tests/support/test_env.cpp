/*
 * Gives tests a scratch folder, environment changes that are undone, and a rerun of the test
 * binary with its output captured. Both guards clean up in their destructors, so this also happens
 * when a failed ASSERT leaves a test early. The child run builds its environment and arguments,
 * spawns the process on two pipes, drains both until they close and only then reaps it. Guarded
 * changes apply to the whole process, so a child started meanwhile inherits them through environ.
 */
#include "tests/support/test_env.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace tessaron::test {

TempDir::TempDir() {
  // mkdtemp replaces the six X's in place, so the template has to be a writable string.
  std::string tmpl = (fs::temp_directory_path() / "tessaron-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp: " + errno_text(errno));
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error_code a failed removal doesn't throw out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

EnvGuard::~EnvGuard() {
  for (const auto& [name, old] : saved_) {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

void EnvGuard::set(const std::string& name, const std::optional<std::string>& value) {
  // Only the first change of a name saves its value: with a variable at "a", set to "b" and then
  // "c", "a" comes back.
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

ChildResult run_test_in_child(const std::string& test_filter,
                              const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    // The "=" keeps an override of FOO from also dropping FOOBAR=1.
    for (const auto& [name, value] : env) replaced = replaced || entry.starts_with(name + "=");
    if (!replaced) env_text.push_back(entry);
  }
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers reach into env_text, which must not change until the spawn.
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + test_filter;
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};

  int out_pipe[2], err_pipe[2];
  // The child's dup2 copies lose the close-on-exec flag, while the original descriptors vanish at
  // exec.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ScopedFd out_fd(out_pipe[0]), err_fd(err_pipe[0]);
  ChildResult result;
  if (rc != 0) throw std::runtime_error("posix_spawn: " + errno_text(rc));

  bool out_open = true, err_open = true;
  char buf[8192];
  while (out_open || err_open) {
    // poll ignores a negative descriptor, so a finished stream no longer wakes the loop. Waiting
    // on both keeps the child from blocking on a full pipe.
    pollfd p[2] = {{out_open ? out_fd.get() : -1, POLLIN, 0}, {err_open ? err_fd.get() : -1, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? out_open : err_open) = false;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace tessaron::test
