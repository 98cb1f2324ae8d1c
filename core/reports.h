#pragma once
// Error reports: small JSON files in cache_dir/"error-reports", uploaded in
// the background to "{origin}/api/v9/app-errors".
#include <atomic>
#include <chrono>
#include <cstdint>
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
  // The running marker this process wrote (empty when it wrote none); set
  // once at start, before other threads run.
  std::string running_marker;
  // The upload's pace; tests shorten them.
  std::chrono::milliseconds send_delay{2000};  // from a kick to the pass
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds read_timeout{15000};
};

// Creates nothing on disk.
std::shared_ptr<ErrorReporter> new_error_reporter(const fs::path& cache_dir, std::string_view origin,
                                                  std::string_view version);

// The report object: level as given ("crash", "error", "warning").
Json build_report_json(std::string_view level, std::string_view message, std::string_view details,
                       std::string_view version);
// The same, stamped with `when` instead of now.
Json build_report_json(std::string_view level, std::string_view message, std::string_view details,
                       std::string_view version, std::chrono::system_clock::time_point when);

// "<unix ms, 15 digits at least>-<pid>-<sequence, 4 digits at least>.json".
std::string report_file_name(std::int64_t unix_ms, long pid, std::uint64_t sequence);

// Writes one report file (cap of 50 applied first) through "<name>.tmp"
// and a rename; its path, or nothing when writing failed. Any thread.
// Starts no upload. Never throws.
std::optional<fs::path> write_report(ErrorReporter& reporter, std::string_view level, std::string_view message,
                                     std::string_view details);

// Report files in the folder (regular files named "<something>.json"),
// oldest first (byte order of names); empty when it can't be read.
std::vector<fs::path> pending_reports(const ErrorReporter& reporter);

// Starts one upload pass on the "error-reports" thread unless one is
// scheduled or running. Never throws; when the thread can't start, nothing
// is sent now and the next kick tries again.
void kick_report_sender(const std::shared_ptr<ErrorReporter>& reporter);

// The body of the "error-reports" thread: waits `send_delay`, runs one
// pass, clears `sending`.
void report_sender_thread(const std::shared_ptr<ErrorReporter>& reporter);

// One upload pass; the number of reports delivered. Blocks. A 2xx answer
// deletes the file and counts it; 400 to 428 delete it uncounted; any other
// answer or a transport error ends the pass and keeps the rest.
std::size_t upload_pending_reports(ErrorReporter& reporter);

}  // namespace tessaron
