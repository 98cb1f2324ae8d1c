#pragma once
// Making sure that a run which ends badly leaves a "crash" report: the
// running marker and the previous-run check, the crash filter (fatal
// signals write one line to last-crash.txt), and the panic hook (broken
// invariants and escaping exceptions write a report at once).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/fs.h"
#include "core/thread.h"

namespace tessaron {

struct ErrorReporter;

// reporter.dir / "last-crash.txt".
fs::path crash_file_path(const ErrorReporter& reporter);

// reporter.dir / "running".
fs::path running_marker_path(const ErrorReporter& reporter);

// Reports an unclean end of the previous run (a marker left behind by a
// process that is not running), with the crash line and the end of the log
// at `log_path`; then deletes last-crash.txt and writes this process's
// marker. Every file error is ignored; never logs. Call on the start-up
// thread before the file logger opens `log_path`.
void check_previous_run(ErrorReporter& reporter, const fs::path& log_path);

// True when a process with id `pid` exists and has not ended (a zombie
// has ended). Ids that the system can't hand out give false.
bool process_is_running(std::uint32_t pid);

// Deletes the running marker (a clean exit) when it is still the one this
// process wrote (its pid and start time); errors are ignored.
void clear_running_marker(const ErrorReporter& reporter);

// The last 60 lines of the log at `log_path` joined with line feeds; empty
// when the file can't be read or is not UTF-8.
std::string log_tail(const fs::path& log_path);

// Stores `path` for the crash filter and installs it for SIGSEGV, SIGBUS,
// SIGILL, SIGFPE and SIGABRT, with a signal stack for the calling thread
// and (through the thread start hook) for every thread started later. The
// path is stored once: a second call does nothing. Start-up thread only.
void install_crash_filter(const fs::path& path);

// Installs the crash filter's signal actions again (a library may have
// replaced them); does nothing before install_crash_filter.
void reinstall_crash_filter();

// Gives the calling thread a signal stack of its own and the copy of its
// name that the crash filter reads. Called by the thread start hook; call it
// on threads that were not started through core/thread.h.
void prepare_thread_for_crash_filter();

// Installs the panic hook (a report per panic, then the handler installed
// before it) and a terminate handler that reports the same way before the
// previous terminate handler ends the process. Calling it again replaces
// the reporter and keeps the first call's previous handlers.
void install_panic_hook(std::shared_ptr<ErrorReporter> reporter);

// What the hook does for one panic, on the panicking thread.
void panic_hook(const PanicInfo& info);

// Runs the UI thread's `body` and returns its exit code. When something
// escapes it, the panic hook reports it and the process ends at once with
// exit status 70, leaving the running marker behind and writing no crash
// line.
int run_ui_guarded(const std::function<int()>& body);

// Reports `info` through the panic handler and ends the process as a panic
// on the UI thread does (exit status 70, the running marker left behind).
// For fatal errors that can't unwind to run_ui_guarded; any thread.
[[noreturn]] void end_with_panic(const PanicInfo& info);

}  // namespace tessaron
