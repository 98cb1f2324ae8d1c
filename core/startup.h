#pragma once
// The core's part of the program's start: settings, the error reporter,
// the previous-run check and crash filter (not in debug mode), the file
// logger, the panic hook and the first upload of reports.
#include <memory>

#include "core/fs.h"
#include "core/reports.h"
#include "core/settings.h"

namespace tessaron {

struct CoreStartup {
  Settings settings;
  fs::path config_dir;
  fs::path cache_dir;
  fs::path log_path;   // cache_dir / "tessaron.log"
  bool debug = false;  // TESSARON_DEBUG is on
  std::shared_ptr<ErrorReporter> reporter;
};

// Checks the config and cache folders and the folders the program makes
// in them, before anything is read from or written to them: another user
// who made one of them first could read or change what it holds.
Status check_data_dirs(const fs::path& config, const fs::path& cache);

// Runs once, on the UI thread, before any other thread starts. Never
// fails: each step that can't be done is skipped as its module says.
CoreStartup start_core();

}  // namespace tessaron
