#pragma once
// Broken internal invariants. Throwing `Panic` (through TESSARON_INVARIANT)
// ends the current thread after the panic handler has written a report.
#include <source_location>
#include <stdexcept>
#include <string>

namespace tessaron {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& text, std::source_location where = std::source_location::current())
      : std::runtime_error(text), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

}  // namespace tessaron

#define TESSARON_INVARIANT(cond, text)                  \
  do {                                                  \
    if (!(cond)) throw ::tessaron::Panic(std::string(text)); \
  } while (0)
