#pragma once
// Shared libraries that only some paths need (the HTTP client for the
// services, sound and JPEG for a share), opened at their first use rather
// than at program start, so that the window's page doesn't wait for them.
//
// A facility lists the functions it calls in an X-macro of (prefix, name)
// pairs and declares its table with TESSARON_LIBRARY_TABLE; the table holds
// one pointer per function, typed from the library's own header (so the
// header is needed to build, the library only at run time):
//
//   #define MY_FUNCTIONS(X) X(curl_, easy_init) X(curl_, easy_cleanup)
//   TESSARON_LIBRARY_TABLE(CurlApi, MY_FUNCTIONS)
//   const Result<CurlApi>& curl_api() {
//     static const auto* api = new Result<CurlApi>(load_library_table<CurlApi>("libcurl.so.4"));
//     return *api;
//   }
//
// Slots drop the prefix (`api.easy_init(...)`): a library's function-like
// macros (curl's type-checked setopt) would otherwise swallow the call.
#include <string>

#include "core/result.h"

namespace tessaron {

// An opened library; it stays open for the life of the process.
class Library {
 public:
  // dlopen with the symbols bound at once; "Couldn't load {soname} ({why})".
  static Result<Library> open(const char* soname);

  // Fills `slot` with the address of `symbol`; "{soname} has no {symbol}".
  template <typename F>
  Status resolve(const char* symbol, F& slot) const {
    void* address = nullptr;
    if (Status found = find(symbol, address); !found) return found;
    slot = reinterpret_cast<F>(address);
    return {};
  }

 private:
  Library(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}
  Status find(const char* symbol, void*& address) const;

  void* handle_;
  std::string soname_;
};

// clang-format off
#define TESSARON_LIBRARY_SLOT(prefix, name) decltype(&::prefix##name) name = nullptr;
#define TESSARON_LIBRARY_RESOLVE(prefix, name)                                         \
  if (::tessaron::Status found = library.resolve(#prefix #name, table.name); !found) \
    return found.failure();

// Declares struct `Table` with one slot per function of `functions`, and
// its static `load(const Library&)`.
#define TESSARON_LIBRARY_TABLE(Table, functions)                                \
  struct Table {                                                                \
    functions(TESSARON_LIBRARY_SLOT)                                            \
    static ::tessaron::Result<Table> load(const ::tessaron::Library& library) { \
      Table table;                                                              \
      functions(TESSARON_LIBRARY_RESOLVE)                                       \
      return table;                                                             \
    }                                                                           \
  };
// clang-format on

// Opens `soname` and fills a table; call it once (a function-local static
// that is never destroyed, so detached threads may use it to the end).
template <typename Table>
Result<Table> load_library_table(const char* soname) {
  auto library = Library::open(soname);
  if (!library) return library.failure();
  return Table::load(*library);
}

}  // namespace tessaron
