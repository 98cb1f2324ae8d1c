// The single-instance line and port: a request the server reads, written
// again by the client's writer, reads back as the same request; any link
// the client writes gives one line that reads back as what it wrote; and
// the port is read exactly as std::from_chars reads it behind one optional
// "+".
#include <stdlib.h>

#include <charconv>
#include <cstdint>
#include <string_view>

#include "core/utf8.h"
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

// The link a request line carries: the given one trimmed when it is UTF-8
// without control characters but TAB and fits the line, else none.
bool parse_sends_link(std::string_view line, std::string_view link) {
  const auto back = tessaron::parse_instance_request(line);
  if (!back) return false;
  bool sendable = tessaron::utf8::is_valid(link);
  for (const char c : link) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) sendable = false;
  }
  const std::string_view trimmed = sendable ? tessaron::utf8::trim_white_space(link) : std::string_view();
  const std::size_t full = tessaron::kInstanceTag.size() + back->command.size() + trimmed.size() + 3;
  if (trimmed.empty() || full > tessaron::kMaxInstanceLine) return !back->deep_link.has_value();
  return back->deep_link == trimmed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  require(tessaron::parse_instance_port(input) == reference_port(input));

  // The server reads one line: nothing of it holds a line feed.
  const auto request = tessaron::parse_instance_request(input);
  if (request) {
    require(request->command.find_first_of("\t\n") == std::string::npos);
    if (request->deep_link)
      require(!request->deep_link->empty() && request->deep_link->find('\n') == std::string::npos);
  }
  for (const auto command : {tessaron::InstanceCommand::Show, tessaron::InstanceCommand::Ping}) {
    const std::string name(tessaron::instance_command_name(command));
    // A request the server read, written again by the client: the same
    // request, its link left out when the writer must leave it out.
    if (request && request->command == name) {
      const auto line = tessaron::instance_request_line(command, request->deep_link.value_or(""));
      require(parse_sends_link(line, request->deep_link.value_or("")));
    }
    // Any bytes as the link: one line that reads back as what was written.
    const auto line = tessaron::instance_request_line(command, input);
    require(line.starts_with(tessaron::kInstanceTag) && line.find('\n') == line.size() - 1);
    const auto back = tessaron::parse_instance_request(line);
    require(back && back->command == name);
    require(parse_sends_link(line, input));
  }
  return 0;
}
