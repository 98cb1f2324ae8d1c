// A rich-presence connection fed arbitrary client bytes: nothing crashes,
// every frame the server writes is well formed and within the reader's
// limits, every reported activity is a sanitised object of the handshake's
// client, and a connection that showed an activity ends by clearing it.
#include <cstdint>
#include <stdlib.h>
#include <string>
#include <string_view>

#include "core/rpc/frame.h"
#include "core/rpc/session.h"
#include "tests/support/rpc_memory_stream.h"

namespace {

using namespace tessaron;

class FuzzStream final : public RpcStream {
 public:
  explicit FuzzStream(std::string_view in) : in_(in) {}
  std::ptrdiff_t read_some(char* buffer, std::size_t size) override {
    // Odd read sizes, so frames arrive in pieces.
    const std::size_t n = std::min({size, in_.size(), std::size_t{1} + in_.size() % 7});
    in_.copy(buffer, n);
    in_.remove_prefix(n);
    return static_cast<std::ptrdiff_t>(n);
  }
  bool write_all(std::string_view bytes) override {
    out += bytes;
    return true;
  }
  std::string out;

 private:
  std::string_view in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<RpcActivityUpdate> updates;
  auto callback = std::make_shared<const RpcCallback>([&](RpcActivityUpdate u) { updates.push_back(std::move(u)); });
  // Each reading of the clock moves it on by 700 ms, so some updates pass
  // the rate limit and some don't.
  std::int64_t ticks = 0;
  FuzzStream stream(input);
  serve_rpc_connection(stream, "rpc-1", callback,
                       [&] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(700 * ++ticks)); });

  test::MemoryRpcStream replies(stream.out);
  while (replies.left() > 0)
    if (!read_rpc_frame(replies)) abort();

  for (const auto& u : updates) {
    if (u.socket_id != "rpc-1" || u.client_id.size() < 17 || u.client_id.size() > 20) abort();
    if (u.activity && (!u.activity->is_object() || (*u.activity)["application_id"] != u.client_id)) abort();
  }
  if (!updates.empty() && updates.back().activity) abort();
  return 0;
}
