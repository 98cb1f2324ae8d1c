#pragma once
// Rich-presence frames: an 8-byte header (opcode, then body length, both
// unsigned 32-bit little-endian) and a body of one JSON value in UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace tessaron {

enum class RpcOpcode : std::uint32_t { Handshake = 0, Frame = 1, Close = 2, Ping = 3, Pong = 4 };

// The largest body a peer may send us; ours have no limit.
inline constexpr std::uint32_t kRpcMaxBodyBytes = 65536;

// Deeper bodies are refused: copying or writing such a value again recurses
// once per level, and 64 KiB of "[" would run a client thread off its stack.
inline constexpr std::size_t kRpcMaxNesting = 128;

// One received frame. The opcode stays raw: values outside RpcOpcode are the
// session's to refuse.
struct RpcFrame {
  std::uint32_t opcode = 0;
  Json body;
};

// The byte stream of one connection. Blocking; used by one thread.
class RpcStream {
 public:
  virtual ~RpcStream() = default;
  // Reads up to `size` bytes: the count read, 0 at the end of the stream,
  // negative on an error.
  virtual std::ptrdiff_t read_some(char* buffer, std::size_t size) = 0;
  // Writes all of `bytes`; false when the peer is gone or the write failed.
  virtual bool write_all(std::string_view bytes) = 0;
};

// The frame's bytes: header and the value written compactly, keys in
// ascending byte order.
std::string encode_rpc_frame(RpcOpcode opcode, const Json& body);

// Reads exactly one frame. Fails on a broken or closed stream, a length
// above kRpcMaxBodyBytes (before reading any body byte), and a body that is
// not one strict JSON value (an empty one included) or is nested too deep.
Result<RpcFrame> read_rpc_frame(RpcStream& stream);

}  // namespace tessaron
