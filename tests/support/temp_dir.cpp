/*
 * Creates a uniquely named folder per TempDir and deletes it on destruction, ignoring errors
 * there.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <stdexcept>

namespace tessaron::test {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "tessaron-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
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
  // Only the first set() of a name saves its value: after A=1, set 2, set 3, the destructor
  // restores 1. A nullopt entry records that it was unset.
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

}  // namespace tessaron::test
