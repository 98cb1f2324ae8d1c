#include "core/startup.h"

#include "core/crash.h"
#include "core/env.h"
#include "core/log_file.h"
#include "core/version.h"

namespace tessaron {

Status check_data_dirs(const fs::path& config, const fs::path& cache) {
  // Parents first, so that the sentence names the folder that was taken.
  const fs::path folders[] = {config, config / "webview",      config / "webview" / "cache",
                              cache,  cache / "error-reports", cache / "updates"};
  for (const fs::path& folder : folders)
    if (Status own = check_private_dir(folder); !own) return own;
  return {};
}

CoreStartup start_core() {
  CoreStartup core;
  core.settings = load_settings();
  core.config_dir = config_dir();
  core.cache_dir = cache_dir();
  core.log_path = core.cache_dir / "tessaron.log";
  core.reporter = new_error_reporter(core.cache_dir, core.settings.origin, kProductVersion);
  core.debug = env_flag_is_one("TESSARON_DEBUG");
  if (!core.debug) {
    // Before the logger opens the log: the tail must be the last run's.
    check_previous_run(*core.reporter, core.log_path);
    install_crash_filter(crash_file_path(*core.reporter));
  }
  init_file_logger(core.cache_dir, core.reporter, core.debug);
  install_panic_hook(core.reporter);
  kick_report_sender(core.reporter);
  return core;
}

}  // namespace tessaron
