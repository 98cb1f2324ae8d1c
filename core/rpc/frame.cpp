/*
 * Turns a JSON value into the bytes of one frame and reads one frame back from a blocking stream.
 * Reading keeps a fixed order (header, length check, body, nesting scan, parser), so each step
 * bounds what the next has to handle. Nothing is kept between calls, and a failed read may leave
 * the stream in the middle of a frame.
 */
#include "core/rpc/frame.h"

#include <algorithm>
#include <array>

namespace tessaron {
namespace {

// Shifting instead of copying memory gives the same bytes on any host: 258 goes out as 02 01 00
// 00.
void put_u32_le(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t get_u32_le(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// A stream may hand over fewer bytes than asked, hence the loop. The caller can't tell the end of
// the stream from an error.
bool read_exact(RpcStream& stream, char* buffer, std::size_t size) {
  while (size > 0) {
    const std::ptrdiff_t n = stream.read_some(buffer, size);
    if (n <= 0) return false;
    buffer += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The deepest nesting of arrays and objects in `text`, counted without
// parsing so that nothing recurses on hostile input.
std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // An escaped quote must not end the string, or brackets later in the text would be counted.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // [{"a":"["}] gives 2, as the bracket inside the string is passed over.
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

std::string encode_rpc_frame(RpcOpcode opcode, const Json& body) {
  const std::string text = json_compact(body);
  std::string out;
  out.reserve(8 + text.size());
  put_u32_le(out, static_cast<std::uint32_t>(opcode));
  put_u32_le(out, static_cast<std::uint32_t>(text.size()));
  out += text;
  return out;
}

Result<RpcFrame> read_rpc_frame(RpcStream& stream) {
  std::array<unsigned char, 8> header{};
  if (!read_exact(stream, reinterpret_cast<char*>(header.data()), header.size())) return fail("the connection closed");
  RpcFrame frame;
  frame.opcode = get_u32_le(header.data());
  const std::uint32_t length = get_u32_le(header.data() + 4);
  // Must come before the allocation below, since the length is whatever the peer wrote.
  if (length > kRpcMaxBodyBytes) return fail("frame too large");
  std::string body(length, '\0');
  if (!read_exact(stream, body.data(), body.size())) return fail("the connection closed");
  if (nesting_depth(body) > kRpcMaxNesting) return fail("the frame is nested too deep");
  auto value = json_parse_strict(body);
  if (!value) return fail("the frame isn't JSON (" + value.error() + ")");
  frame.body = std::move(*value);
  return frame;
}

}  // namespace tessaron
