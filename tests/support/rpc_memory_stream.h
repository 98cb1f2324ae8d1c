#pragma once
// A rich-presence byte stream in memory: serves its bytes at most `chunk`
// at a time and keeps what is written.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/rpc/frame.h"

namespace tessaron::test {

class MemoryRpcStream final : public RpcStream {
 public:
  explicit MemoryRpcStream(std::string_view in, std::size_t chunk = SIZE_MAX) : in_(in), chunk_(chunk) {}
  std::ptrdiff_t read_some(char* buffer, std::size_t size) override {
    const std::size_t n = std::min({size, chunk_, in_.size() - pos_});
    in_.copy(buffer, n, pos_);
    pos_ += n;
    return static_cast<std::ptrdiff_t>(n);
  }
  bool write_all(std::string_view bytes) override {
    out += bytes;
    return true;
  }
  std::size_t consumed() const { return pos_; }
  std::size_t left() const { return in_.size() - pos_; }

  std::string out;

 private:
  std::string in_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
};

}  // namespace tessaron::test
