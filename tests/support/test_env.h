#pragma once
// Per-test surroundings: a temporary folder, environment variables put back
// afterwards, and a run of this very test binary as a child process (for
// what is set once per process, such as the global logger).
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/fs.h"

namespace tessaron::test {

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets or clears environment variables for one test and puts them back.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard();
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

struct ChildResult {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string out;     // standard output
  std::string err;     // standard error
};

// Runs this test binary with --gtest_filter=`test_filter` and the current
// environment plus `env` (name, value). Blocks until the child ends. Child
// bodies sit in DISABLED_* suites, so only such a run reaches them.
ChildResult run_test_in_child(const std::string& test_filter,
                              const std::vector<std::pair<std::string, std::string>>& env);

}  // namespace tessaron::test
