#include "core/socket_owner.h"

#include <charconv>

namespace tessaron {
namespace {

bool parse_hex_u32(std::string_view text, std::uint32_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:9535" into the stored address and the port.
bool parse_endpoint(std::string_view text, std::uint32_t& addr, std::uint16_t& port) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::uint32_t p = 0;
  if (!parse_hex_u32(text.substr(0, colon), addr) || !parse_hex_u32(text.substr(colon + 1), p) || p > 65535)
    return false;
  port = static_cast<std::uint16_t>(p);
  return true;
}

}  // namespace

std::optional<std::uint32_t> tcp_socket_owner(std::string_view table, std::uint32_t local_addr,
                                              std::uint16_t local_port, std::uint32_t remote_addr,
                                              std::uint16_t remote_port) {
  std::size_t pos = table.find('\n');  // the header line
  while (pos != std::string_view::npos && pos < table.size()) {
    std::size_t end = table.find('\n', pos + 1);
    std::string_view row = table.substr(pos + 1, end == std::string_view::npos ? end : end - pos - 1);
    pos = end;
    std::string_view fields[8];
    std::size_t count = 0;
    for (std::size_t i = 0; i < row.size() && count < 8;) {
      while (i < row.size() && row[i] == ' ') ++i;
      std::size_t start = i;
      while (i < row.size() && row[i] != ' ') ++i;
      if (i > start) fields[count++] = row.substr(start, i - start);
    }
    if (count < 8) continue;
    std::uint32_t la = 0, ra = 0, state = 0, uid = 0;
    std::uint16_t lp = 0, rp = 0;
    if (!parse_endpoint(fields[1], la, lp) || !parse_endpoint(fields[2], ra, rp) || !parse_hex_u32(fields[3], state))
      continue;
    // TIME_WAIT entries carry no owner.
    if (state == 0x06) continue;
    if (la != local_addr || lp != local_port || ra != remote_addr || rp != remote_port) continue;
    auto [e, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid, 10);
    if (ec != std::errc() || e != fields[7].data() + fields[7].size()) continue;
    return uid;
  }
  return std::nullopt;
}

}  // namespace tessaron
