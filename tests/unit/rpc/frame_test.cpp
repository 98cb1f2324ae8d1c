#include "core/rpc/frame.h"

#include <gtest/gtest.h>

#include "tests/support/rpc_memory_stream.h"

using namespace std::literals;

namespace tessaron {
namespace {

// Writes each value lowest byte first, so a length of 300 (0x12C) becomes 2C 01 00 00. The length
// is not tied to any body, which lets the tests declare false ones.
std::string header(std::uint32_t opcode, std::uint32_t length) {
  std::string out;
  for (std::uint32_t v : {opcode, length})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

using test::MemoryRpcStream;

TEST(RpcFrame, EncodesLittleEndianHeaderAndCompactSortedBody) {
  struct Case {
    RpcOpcode opcode;
    Json body;
    std::string bytes;
  };
  // The explicit sizes are needed because the headers contain zero bytes, at which a string built
  // from a plain literal would end.
  const Case cases[] = {
      {RpcOpcode::Handshake, Json::object(), std::string("\x00\x00\x00\x00\x02\x00\x00\x00{}", 10)},
      {RpcOpcode::Pong, Json::parse(R"({ "b" : 1, "a" : [1, 2] })"),
       std::string("\x04\x00\x00\x00\x11\x00\x00\x00", 8) + R"({"a":[1,2],"b":1})"},
      // The length counts bytes, not characters.
      {RpcOpcode::Frame, Json("\xC3\xA9"), std::string("\x01\x00\x00\x00\x04\x00\x00\x00\"\xC3\xA9\"", 12)},
      {RpcOpcode::Close, Json(nullptr), std::string("\x02\x00\x00\x00\x04\x00\x00\x00null", 12)},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_rpc_frame(c.opcode, c.body), c.bytes) << c.body.dump();

  // A body of 300 bytes needs the second length byte.
  const std::string big = encode_rpc_frame(RpcOpcode::Ping, Json(std::string(298, 'x')));
  // 298 letters and two quotes make 300 bytes, or 0x012C.
  EXPECT_EQ(big.substr(0, 8), std::string("\x03\x00\x00\x00\x2C\x01\x00\x00", 8));
}

TEST(RpcFrame, ReadsWholeFramesWhateverTheReadSizes) {
  // The two quotes bring this body to exactly the limit, the largest length still accepted.
  const std::string largest = "\"" + std::string(kRpcMaxBodyBytes - 2, 'a') + "\"";
  struct Case {
    std::string bytes;
    std::uint32_t opcode;
    std::string body;  // compact
  };
  const Case cases[] = {
      {header(3, 14) + R"({ "b":2,"a":1})", 3, R"({"a":1,"b":2})"},
      {header(1, 4) + "null", 1, "null"},
      {header(1, 2) + "42", 1, "42"},
      {header(0, 6) + "[true]", 0, "[true]"},
      // Unknown opcodes are read; the session decides.
      {header(0x01020304, 2) + "{}", 0x01020304, "{}"},
      {header(1, kRpcMaxBodyBytes) + largest, 1, largest},
      {header(1, 2 * 128) + std::string(128, '[') + std::string(128, ']'), 1,
       std::string(128, '[') + std::string(128, ']')},
  };
  // Chunks of 1 split every header field, chunks of 3 straddle the border between the eight header
  // bytes and the body, and the largest could take a short frame and its trailing bytes at once.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
    for (const Case& c : cases) {
      MemoryRpcStream stream(c.bytes + "trailing", chunk);
      auto frame = read_rpc_frame(stream);
      ASSERT_TRUE(frame.ok()) << frame.error() << " chunk " << chunk << " " << c.bytes.substr(8, 40);
      EXPECT_EQ(frame->opcode, c.opcode);
      EXPECT_EQ(json_compact(frame->body), c.body);
      EXPECT_EQ(stream.consumed(), c.bytes.size()) << "reads past its frame";
    }
  }
}

TEST(RpcFrame, RefusesBrokenFrames) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"empty stream", "", "the connection closed"},
      {"half a header", header(1, 2).substr(0, 5), "the connection closed"},
      {"short body", header(1, 10) + "{\"a\":", "the connection closed"},
      {"too large", header(1, kRpcMaxBodyBytes + 1) + std::string(kRpcMaxBodyBytes + 1, ' '), "frame too large"},
      {"huge length", header(1, 0xFFFFFFFF), "frame too large"},
      {"empty body", header(1, 0), ""},
      {"not JSON", header(1, 3) + "{a}", ""},
      {"two values", header(1, 4) + "1 2 ", ""},
      {"repeated key", header(1, 13) + R"({"a":1,"a":2})", ""},
      {"bad UTF-8", header(1, 3) + "\"\xFF\"", ""},
      {"zero byte after the value", header(1, 8) + std::string("{\"a\":1}\0junk"sv).substr(0, 8), ""},
      {"zero byte and more after the value", header(1, 12) + std::string("{\"a\":1}\0junk"sv), ""},
      {"too deep", header(1, 2 * 129) + std::string(129, '[') + std::string(129, ']'), "the frame is nested too deep"},
  };
  for (const Case& c : cases) {
    MemoryRpcStream stream(c.bytes, 7);
    auto frame = read_rpc_frame(stream);
    ASSERT_FALSE(frame.ok()) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(frame.error(), c.error) << c.what;
    }
  }
}

TEST(RpcFrame, AnOversizedLengthIsRefusedBeforeAnyBodyByteIsRead) {
  MemoryRpcStream stream(header(1, kRpcMaxBodyBytes + 1) + "{}", 1 << 20);
  EXPECT_FALSE(read_rpc_frame(stream).ok());
  // Only the header was taken, so the declared length is judged before the body is touched.
  EXPECT_EQ(stream.consumed(), 8u);
}

TEST(RpcFrame, BracketsInsideTextDoNotCountAsNesting) {
  // The text holds 500 brackets, far over the depth limit, then an escaped quote and a brace. A
  // depth count that took the escaped quote for the end of the text would also go wrong.
  const std::string body = "[\"" + std::string(500, '[') + "\\\"{\"]";
  MemoryRpcStream stream(header(1, static_cast<std::uint32_t>(body.size())) + body, 64);
  auto frame = read_rpc_frame(stream);
  ASSERT_TRUE(frame.ok()) << frame.error();
  EXPECT_EQ(frame->body[0].get<std::string>(), std::string(500, '[') + "\"{");
}

}  // namespace
}  // namespace tessaron
