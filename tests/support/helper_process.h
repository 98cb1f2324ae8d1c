#pragma once
// Helper processes for tests that look at the process table: the idle
// program copied under a chosen name, started with chosen arguments and
// working directory, and killed (by its pid) when the handle goes.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/fs.h"

namespace tessaron::test {

// The built idle program (it waits until killed and ignores its arguments).
fs::path idle_program();

// Copies the idle program to `path` (mode 0755) and answers `path`.
fs::path copy_idle_program(const fs::path& path);

class HelperProcess {
 public:
  // Starts `exe` with `argv` (argv[0] included, any text) in `cwd` (the
  // caller's when none). Returns once the process runs `exe`. Throws when
  // it can't be started.
  HelperProcess(const fs::path& exe, const std::vector<std::string>& argv,
                const std::optional<fs::path>& cwd = std::nullopt);
  ~HelperProcess();  // SIGKILL and reap
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Kills and reaps it now.
  void stop();
  // Kills it and waits until it has ended, but leaves it unreaped (a
  // zombie) until stop() or the destructor.
  void end_unreaped();

 private:
  pid_t pid_ = -1;
};

}  // namespace tessaron::test
