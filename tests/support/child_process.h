#pragma once
// Running a piece of a test in a forked child: code that installs process
// handlers, crashes or must be killed stays out of the test process.
#include <sys/types.h>

#include <functional>

namespace tessaron::test {

class ChildProcess {
 public:
  // Called by the body to tell the parent that it got this far.
  using Ready = std::function<void()>;

  // Forks; the child runs `body` and ends with _exit(0) when it returns
  // (1 when it throws). The child dumps no core.
  explicit ChildProcess(const std::function<void(const Ready&)>& body);
  explicit ChildProcess(const std::function<void()>& body);
  ~ChildProcess();  // kills and reaps a child that is still there
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Blocks until the child calls ready(); false when it ended first.
  bool wait_ready();
  // Blocks until the child ends; its wait status.
  int wait();
  void kill(int signo);

 private:
  pid_t pid_ = -1;
  int ready_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// The wait status of a child that ran `body` to its end.
int run_in_child(const std::function<void()>& body);

}  // namespace tessaron::test
