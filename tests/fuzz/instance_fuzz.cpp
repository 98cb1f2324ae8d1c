// The single-instance line and port: a request the server reads, written
// again by the client's writer, reads back as the same request, and the
// port is read exactly as std::from_chars reads it behind one optional "+".
#include <stdlib.h>

#include <charconv>
#include <cstdint>
#include <string_view>

#include "shell/instance_lock.h"

namespace {

void require(bool condition) {
  if (!condition) abort();
}

std::optional<std::uint16_t> reference_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !(text.front() >= '0' && text.front() <= '9')) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  require(tessaron::parse_instance_port(input) == reference_port(input));

  const auto request = tessaron::parse_instance_request(input);
  if (!request) return 0;
  require(request->command.find('\t') == std::string::npos);
  if (request->deep_link) require(!request->deep_link->empty());
  const auto line = tessaron::instance_request_line(request->command, request->deep_link.value_or(""));
  require(line.starts_with(tessaron::kInstanceTag) && line.ends_with('\n'));
  // A link that would make the line too long is left out.
  auto expected = *request;
  const std::size_t full =
      tessaron::kInstanceTag.size() + request->command.size() + request->deep_link.value_or("").size() + 3;
  if (full > tessaron::kMaxInstanceLine) expected.deep_link.reset();
  require(tessaron::parse_instance_request(line) == expected);
  return 0;
}
