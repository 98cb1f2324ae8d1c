#include "core/library.h"

#include <dlfcn.h>

#include <fmt/format.h>

namespace tessaron {

Result<Library> Library::open(const char* soname) {
  // RTLD_LOCAL: nothing else in the process binds to these by chance.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return fail(fmt::format("Couldn't load {} ({})", soname, why != nullptr ? why : "unknown error"));
  }
  return Library(handle, soname);
}

Status Library::find(const char* symbol, void*& address) const {
  ::dlerror();
  address = ::dlsym(handle_, symbol);
  if (address == nullptr) return fail(fmt::format("{} has no {}", soname_, symbol));
  return {};
}

}  // namespace tessaron
