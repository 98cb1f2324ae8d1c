#pragma once
// The one URL parser of the project: WHATWG URL parsing for the schemes the
// client meets (http, https, ws, wss, ftp, file, and non-special ones such as
// mailto:, about:, data:, tessaron: and app:), with origins and the
// accessors of a browser's URL object. Non-ASCII host names go through
// IDNA (UTS #46, non-transitional); a few names that a browser would still
// accept (emoji and other symbols) are refused.
//
// Pure and thread-safe; never throws.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tessaron {

class Url {
 public:
  // Parses `input` as an absolute URL. Fails with an English sentence.
  static Result<Url> parse(std::string_view input);
  // Parses `input` relative to `base` (an already parsed URL).
  static Result<Url> parse(std::string_view input, const Url& base);
  // Parses `base` first; fails when either does not parse.
  static Result<Url> parse(std::string_view input, std::string_view base);

  // The whole URL as the parser writes it.
  std::string href() const;
  // "https://host[:port]", or "null" when the URL has no tuple origin
  // (file:, data:, about:, custom schemes, ...).
  std::string origin() const;
  // True when the origin is a tuple (scheme, host, port).
  bool has_tuple_origin() const;

  const std::string& scheme() const { return scheme_; }  // "https", lower case
  std::string protocol() const { return scheme_ + ":"; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // Host and port as a browser's `host` ("example.com:8080"); "" when none.
  std::string host() const;
  // The serialised host ("example.com", "127.0.0.1", "[::1]"); "" when none.
  std::string hostname() const { return host_.value_or(""); }
  bool has_host() const { return host_.has_value(); }
  // The port in decimal, "" when absent or the scheme's default.
  std::string port() const;
  // "/a/b" for hierarchical URLs; the opaque path itself ("blank" of
  // about:blank, "user@example.com" of a mailto: link) otherwise.
  std::string pathname() const;
  // "?q" / "#f", or "" when absent or empty.
  std::string search() const;
  std::string hash() const;
  const std::optional<std::string>& query() const { return query_; }

 private:
  friend class UrlParser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialised
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The default port of a special scheme, or nothing.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace tessaron
