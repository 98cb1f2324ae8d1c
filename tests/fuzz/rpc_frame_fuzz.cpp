// Rich-presence frames from any bytes: every frame the reader takes, written
// again by our writer, reads back as the same opcode and value, and the
// reader never takes a body over its limits.
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/rpc/frame.h"

namespace {

using namespace tessaron;

void require(bool condition) {
  if (!condition) abort();
}

class BytesStream final : public RpcStream {
 public:
  explicit BytesStream(std::string_view in) : in_(in) {}
  std::ptrdiff_t read_some(char* buffer, std::size_t size) override {
    const std::size_t n = std::min(size, in_.size());
    in_.copy(buffer, n);
    in_.remove_prefix(n);
    return static_cast<std::ptrdiff_t>(n);
  }
  bool write_all(std::string_view) override { return true; }
  std::size_t left() const { return in_.size(); }

 private:
  std::string_view in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  BytesStream stream(std::string_view(reinterpret_cast<const char*>(data), size));
  for (;;) {
    const std::size_t before = stream.left();
    const auto frame = read_rpc_frame(stream);
    if (!frame) break;
    require(before - stream.left() <= 8 + kRpcMaxBodyBytes);
    const std::string bytes = encode_rpc_frame(static_cast<RpcOpcode>(frame->opcode), frame->body);
    BytesStream again(bytes);
    const auto reread = read_rpc_frame(again);
    require(reread.ok() && again.left() == 0 && reread->opcode == frame->opcode && reread->body == frame->body);
  }
  return 0;
}
