/*
 * Checks that the text ids of capture sources are read strictly: an exact lower-case kind, a colon
 * and a number that fits 32 bits. One parser takes screen and window ids, the other portal ids,
 * and each rejects the other's.
 */
#include "capture/source.h"

#include "capture/pipewire_source.h"

#include <gtest/gtest.h>

namespace tessaron::capture {
namespace {

TEST(SourceId, ReadsOnlyExactKindsAndUnsigned32BitNumbers) {
  struct Case {
    const char* id;
    bool found;
    SourceKind kind;
    std::uint32_t number;
  };
  // The largest number, 4294967295, is read and the next one is refused instead of wrapping to 0.
  // One plus sign and leading zeros are allowed.
  const Case cases[] = {
      {"window:42", true, SourceKind::Window, 42},
      {"window:+42", true, SourceKind::Window, 42},
      {"screen:0", true, SourceKind::Screen, 0},
      {"screen:4294967295", true, SourceKind::Screen, 4294967295u},
      {"screen:007", true, SourceKind::Screen, 7},
      {"screen:4294967296", false, {}, 0},
      {"window:-1", false, {}, 0},
      {"window:", false, {}, 0},
      {"window:+", false, {}, 0},
      {"window:-", false, {}, 0},
      {"window:++1", false, {}, 0},
      {"window: 1", false, {}, 0},
      {"window:1:2", false, {}, 0},
      {"Window:42", false, {}, 0},
      {"screen42", false, {}, 0},
      {"portal:1", false, {}, 0},
      {":42", false, {}, 0},
      {"", false, {}, 0},
  };
  for (const auto& c : cases) {
    auto parsed = parse_source_id(c.id);
    ASSERT_EQ(parsed.has_value(), c.found) << c.id;
    // Refused ids carry placeholder values for kind and number, so these aren't compared.
    if (!parsed) continue;
    EXPECT_EQ(parsed->kind, c.kind) << c.id;
    EXPECT_EQ(parsed->number, c.number) << c.id;
  }
}

TEST(PortalSourceId, ReadsOnlyPortalIdsWithUnsigned32BitNumbers) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"portal:1", 1u},          {"portal:4294967295", 4294967295u},
      {"portal:4294967296", {}}, {"portal:", {}},
      {"portal:-1", {}},         {"Portal:1", {}},
      {"screen:1", {}},          {"window:1", {}},
      {"portal1", {}},           {"", {}},
  };
  for (const auto& [id, number] : cases) EXPECT_EQ(parse_portal_source_id(id), number) << id;
}

}  // namespace
}  // namespace tessaron::capture
