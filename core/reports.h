#pragma once
// Error reports: small JSON files in cache_dir/"error-reports", uploaded in
// the background to "{origin}/api/v9/app-errors".
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs.h"
#include "core/json.h"

namespace tessaron {

struct ErrorReporter {
  fs::path dir;
  std::string endpoint;
  std::string app_version;
  std::atomic<bool> sending{false};
};

// Creates nothing on disk.
std::shared_ptr<ErrorReporter> new_error_reporter(const fs::path& cache_dir, std::string_view origin,
                                                  std::string_view version);

// The report object: level as given ("crash", "error", "warning").
Json build_report_json(std::string_view level, std::string_view message, std::string_view details,
                       std::string_view version);

// Writes one report file (cap of 50 applied first); its path, or nothing
// when writing failed. Any thread. Starts no upload.
std::optional<fs::path> write_report(ErrorReporter& reporter, std::string_view level, std::string_view message,
                                     std::string_view details);

// Report files in the folder, oldest first (byte order of names).
std::vector<fs::path> pending_reports(const ErrorReporter& reporter);

// Starts one upload pass on the "error-reports" thread unless one is
// scheduled or running.
void kick_report_sender(const std::shared_ptr<ErrorReporter>& reporter);

// One upload pass; the number of reports delivered. Blocks.
std::size_t upload_pending_reports(ErrorReporter& reporter);

}  // namespace tessaron
