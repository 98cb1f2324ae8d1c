#include "core/library.h"

#include <zlib.h>

#include <gtest/gtest.h>

// Declared for its type only: no library defines it.
extern "C" const char* tessaron_no_such_function();

namespace tessaron {
namespace {

#define ZLIB_FUNCTIONS(X) X(, zlibVersion)
TESSARON_LIBRARY_TABLE(ZlibApi, ZLIB_FUNCTIONS)
#define MISSING_FUNCTIONS(X) X(, zlibVersion) X(tessaron_, no_such_function)
TESSARON_LIBRARY_TABLE(MissingApi, MISSING_FUNCTIONS)

TEST(LibraryTest, TableCallsIntoTheLibraryOpenedAtRunTime) {
  const auto zlib = load_library_table<ZlibApi>("libz.so.1");
  ASSERT_TRUE(zlib) << zlib.error();
  EXPECT_STREQ(zlib->zlibVersion(), ZLIB_VERSION);
}

TEST(LibraryTest, FailuresNameTheLibraryAndTheSymbol) {
  const auto absent = load_library_table<ZlibApi>("libtessaron-absent.so.0");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().starts_with("Couldn't load libtessaron-absent.so.0 (")) << absent.error();

  const auto missing = load_library_table<MissingApi>("libz.so.1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "libz.so.1 has no tessaron_no_such_function");
}

}  // namespace
}  // namespace tessaron
