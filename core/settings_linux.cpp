#include "core/env.h"
#include "core/settings.h"

namespace tessaron {
namespace {

// The XDG base folder of `xdg_var`; a relative value is ignored, as the
// base-directory rules ask, and so is an empty one.
fs::path xdg_base(const char* xdg_var, const char* home_subdir) {
  if (auto v = env_nonempty(xdg_var); v && fs::path(*v).is_absolute()) return fs::path(*v);
  return home_dir() / home_subdir;
}

fs::path data_dir(const char* own_var, const char* xdg_var, const char* home_subdir, const char* leaf) {
  if (auto v = env_nonempty(own_var)) return fs::path(*v);
  return xdg_base(xdg_var, home_subdir) / "Tessaron" / leaf;
}

}  // namespace

fs::path config_dir() { return data_dir("TESSARON_CONFIG_DIR", "XDG_CONFIG_HOME", ".config", "native"); }

fs::path cache_dir() { return data_dir("TESSARON_CACHE_DIR", "XDG_CACHE_HOME", ".cache", "native-cache"); }

fs::path home_dir() {
  if (auto v = env_nonempty("HOME")) return fs::path(*v);
  if (auto v = env_nonempty("USERPROFILE")) return fs::path(*v);
  return fs::path(".");
}

}  // namespace tessaron
