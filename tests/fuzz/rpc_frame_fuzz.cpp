// Rich-presence frames from any bytes: every frame the reader takes, written
// again by our writer, reads back as the same opcode and value, and the
// reader never takes a body over its limits.
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/rpc/frame.h"
#include "tests/support/rpc_memory_stream.h"

namespace {

using namespace tessaron;

void require(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  test::MemoryRpcStream stream(std::string_view(reinterpret_cast<const char*>(data), size));
  for (;;) {
    const std::size_t before = stream.left();
    const auto frame = read_rpc_frame(stream);
    if (!frame) break;
    require(before - stream.left() <= 8 + kRpcMaxBodyBytes);
    const std::string bytes = encode_rpc_frame(static_cast<RpcOpcode>(frame->opcode), frame->body);
    test::MemoryRpcStream again(bytes);
    const auto reread = read_rpc_frame(again);
    require(reread.ok() && again.left() == 0 && reread->opcode == frame->opcode && reread->body == frame->body);
  }
  return 0;
}
