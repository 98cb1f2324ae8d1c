/*
 * Accepts APPIMAGE only when the running executable, as /proc/self/exe names it, lies inside the
 * directory that APPDIR names; an unset or empty variable or a failed lookup gives nothing.
 */
#include "core/appimage.h"

#include <iterator>
#include <system_error>

#include "core/env.h"

namespace tessaron {
namespace {

// `inner` is `outer` or lies below it, compared by whole path components.
bool lies_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing "/"
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

std::optional<fs::path> running_appimage_file() {
  auto image = env_nonempty("APPIMAGE");
  auto appdir = env_nonempty("APPDIR");
  if (!image || !appdir) return std::nullopt;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  // The kernel's link reads back as a resolved path, so APPDIR must be resolved too before
  // components are compared.
  const fs::path mount = fs::canonical(*appdir, ec);
  if (ec || !lies_inside(exe, mount)) return std::nullopt;
  return fs::path(*image);
}

}  // namespace tessaron
