#pragma once
// Broken internal invariants. Throwing `Panic` (through TESSARON_INVARIANT)
// ends the current thread after the panic handler has written a report.
// The location is taken by the macro: clang 14 cannot build
// std::source_location against this standard library, and the fuzzers use clang.
#include <stdexcept>
#include <string>
#include <vector>

#include "core/backtrace.h"

namespace tessaron {

class Panic : public std::runtime_error {
 public:
  Panic(const std::string& text, const char* file, unsigned line)
      : std::runtime_error(text), file_(file), line_(line), frames_(capture_stack_frames()) {}
  const char* file() const { return file_; }
  unsigned line() const { return line_; }
  // The stack where the panic was raised: by the time a handler sees it,
  // that stack has been unwound.
  const std::vector<const void*>& frames() const { return frames_; }

 private:
  const char* file_;
  unsigned line_;
  std::vector<const void*> frames_;
};

}  // namespace tessaron

#define TESSARON_PANIC(text) throw ::tessaron::Panic(std::string(text), __FILE__, __LINE__)
#define TESSARON_INVARIANT(cond, text) \
  do {                                 \
    if (!(cond)) TESSARON_PANIC(text); \
  } while (0)
