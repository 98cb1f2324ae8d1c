/*
 * Checks which API base addresses may be joined to a server's origin, and what the joined address
 * looks like. A base is accepted only on the origin's host or a subdomain of it.
 */
#include "core/games/detectable_list.h"

#include <gtest/gtest.h>

namespace tessaron::games {
namespace {

TEST(DetectableList, AcceptsOnlyBasesOnTheOriginHostOrBelow) {
  // The scheme must match but the port need not, and a user name or password refuses the base. The
  // base's own path is kept, and its trailing slash doesn't double the one before "api".
  // "notexample.com" ends in the right letters but not at a dot, so it is no subdomain.
  const struct {
    const char* origin;
    const char* base;
    const char* api_base;  // nullptr: refused
  } cases[] = {
      {"https://example.com", "https://example.com", "https://example.com/api/v9"},
      {"https://example.com", "https://api.example.com", "https://api.example.com/api/v9"},
      {"https://example.com", "https://a.b.example.com/", "https://a.b.example.com/api/v9"},
      {"https://example.com", "https://API.Example.COM/v2/", "https://api.example.com/v2/api/v9"},
      {"https://example.com", "https://api.example.com:8443/base", "https://api.example.com:8443/base/api/v9"},
      {"https://example.com:444", "https://api.example.com", "https://api.example.com/api/v9"},
      {"HTTPS://example.com", "https://api.example.com", "https://api.example.com/api/v9"},
      {"https://example.com", "https://notexample.com", nullptr},
      {"https://example.com", "https://example.com.evil.test", nullptr},
      {"https://example.com", "https://evil.test", nullptr},
      {"https://example.com", "http://api.example.com", nullptr},
      {"https://example.com", "https://user@api.example.com", nullptr},
      {"https://example.com", "https://:secret@api.example.com", nullptr},
      {"https://example.com", "/relative/base", nullptr},
      {"https://example.com", "not a url", nullptr},
      {"https://example.com", "", nullptr},
      {"not an origin", "https://example.com", nullptr},
      {"file:///", "file://evil./", nullptr},
      {"http://127.0.0.1:4000", "http://127.0.0.1:5000/x", "http://127.0.0.1:5000/x/api/v9"},
      {"http://127.0.0.1:4000", "http://localhost:4000", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " + " + c.base);
    // The file case has an empty origin host. A suffix test for a dot plus that host would look
    // for "." alone and match "evil.", so it has to be refused.
    std::optional<std::string> joined = join_api_base(c.origin, c.base);
    EXPECT_EQ(joined, c.api_base ? std::optional<std::string>(c.api_base) : std::nullopt);
  }
}

}  // namespace
}  // namespace tessaron::games
