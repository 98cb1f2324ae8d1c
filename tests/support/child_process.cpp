/*
 * Forks a child that runs a given body and exits, while the parent keeps its pid and the read end
 * of a pipe. The body's ready call writes one byte, which wait_ready reads; wait reaps the child
 * once and keeps its status for later calls.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace tessaron::test {

ChildProcess::ChildProcess(const std::function<void()>& body)
    : ChildProcess(std::function<void(const Ready&)>([&body](const Ready&) { body(); })) {}

ChildProcess::ChildProcess(const std::function<void(const Ready&)>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  // Output still buffered at the fork would be copied into the child and printed twice.
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::close(fds[0]);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    const int ready_fd = fds[1];
    int code = 0;
    try {
      body([ready_fd] { (void)!::write(ready_fd, "r", 1); });
    } catch (...) {
      code = 1;
    }
    std::fflush(nullptr);
    ::_exit(code);
  }
  ::close(fds[1]);
  // With the parent's write end closed, the child's exit leaves the pipe without a writer, so
  // wait_ready reads 0 bytes instead of blocking.
  ready_fd_ = fds[0];
}

ChildProcess::~ChildProcess() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  if (ready_fd_ >= 0) ::close(ready_fd_);
}

bool ChildProcess::wait_ready() {
  char c;
  for (;;) {
    const ssize_t n = ::read(ready_fd_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1;
  }
}

int ChildProcess::wait() {
  while (!reaped_) {
    if (::waitpid(pid_, &status_, 0) == pid_) reaped_ = true;
    else if (errno != EINTR) break;
  }
  return status_;
}

void ChildProcess::kill(int signo) { ::kill(pid_, signo); }

int run_in_child(const std::function<void()>& body) {
  ChildProcess child(body);
  return child.wait();
}

}  // namespace tessaron::test
