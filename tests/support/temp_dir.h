#pragma once
// Temporary folders and environment variables that a test sets for
// itself and puts back afterwards.
#include <map>
#include <optional>
#include <string>

#include "core/fs.h"

namespace tessaron::test {

// A fresh folder below the system's temporary folder, removed with all it
// holds at the end of the test.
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

// Sets or clears environment variables and restores them when destroyed.
class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tessaron::test
