#include "core/crash.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "core/backtrace.h"
#include "core/decimal.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/reports.h"
#include "core/utf8.h"

namespace tessaron {
namespace {

constexpr std::size_t kLogTailLines = 60;
// EX_SOFTWARE: the process ends itself after an internal error.
constexpr int kUiPanicExitStatus = 70;

// A line ends at a line feed, and a carriage return before it is dropped;
// a final line feed opens no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::optional<std::string> read_text(const fs::path& path) {
  auto content = read_file(path);
  if (!content || !utf8::is_valid(*content)) return std::nullopt;
  return std::move(*content);
}

// Optional "+", then one or more digits, at most 4294967295, nothing else.
std::optional<std::uint32_t> parse_pid(std::string_view s) { return parse_decimal_as<std::uint32_t>(s); }

bool previous_run_is_alive(std::string_view marker) {
  for (std::string_view line : split_lines(marker)) {
    if (!line.starts_with("pid=")) continue;
    const auto pid = parse_pid(line.substr(4));
    if (!pid || *pid == static_cast<std::uint32_t>(::getpid())) return false;
    return process_is_running(*pid);
  }
  return false;
}

void report_unclean_exit(ErrorReporter& reporter, std::string_view marker, const fs::path& log_path) {
  const std::string crash = read_text(crash_file_path(reporter)).value_or("");
  const auto crash_lines = split_lines(crash);
  std::string message = "Tessaron closed unexpectedly";
  if (!crash_lines.empty() && !crash_lines.front().empty()) message += fmt::format(": {}", crash_lines.front());
  const std::string details = fmt::format("{}\n{}\n\nThe end of the log:\n{}", marker, crash, log_tail(log_path));
  (void)write_report(reporter, "crash", message, details);
}

struct PanicHookState {
  std::shared_ptr<ErrorReporter> reporter;
  PanicHandler previous = nullptr;
  std::terminate_handler previous_terminate = nullptr;
};

// Never freed: any thread may panic until the process ends.
std::atomic<PanicHookState*> g_panic_hook{nullptr};
thread_local bool t_reporting_panic = false;

std::string location_text(const PanicInfo& info) {
  return info.file.empty() ? std::string("unknown") : fmt::format("{}:{}", info.file, info.line);
}

std::string panic_message(const PanicInfo& info) {
  return "Native app panicked: " + (info.text ? *info.text : std::string("panic"));
}

std::string panic_details(const PanicInfo& info, std::string_view backtrace) {
  return fmt::format("At: {}\nThread: {}\n\n{}", location_text(info), current_thread_name(), backtrace);
}

void write_panic_report(const PanicInfo& info) {
  PanicHookState* state = g_panic_hook.load();
  if (state == nullptr || !state->reporter || t_reporting_panic) return;
  t_reporting_panic = true;
  try {
    const std::string backtrace = render_backtrace(info.frames.empty() ? capture_stack_frames() : info.frames);
    (void)write_report(*state->reporter, "crash", panic_message(info), panic_details(info, backtrace));
    kick_report_sender(state->reporter);
  } catch (...) {
    // A report that can't be made must not take the panic's place.
  }
  t_reporting_panic = false;
}

// What escapes main or a noexcept boundary ends the process here; the
// stack of the throw is still there when no Panic carries its own.
[[noreturn]] void on_terminate() {
  write_panic_report(panic_info_of(std::current_exception()));
  PanicHookState* state = g_panic_hook.load();
  if (state != nullptr && state->previous_terminate != nullptr) state->previous_terminate();
  std::abort();
}

}  // namespace

fs::path crash_file_path(const ErrorReporter& reporter) { return reporter.dir / "last-crash.txt"; }

fs::path running_marker_path(const ErrorReporter& reporter) { return reporter.dir / "running"; }

std::string log_tail(const fs::path& log_path) {
  const auto text = read_text(log_path);
  if (!text) return {};
  const auto lines = split_lines(*text);
  std::string out;
  const std::size_t first = lines.size() > kLogTailLines ? lines.size() - kLogTailLines : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i != first) out += '\n';
    out += lines[i];
  }
  return out;
}

void check_previous_run(ErrorReporter& reporter, const fs::path& log_path) {
  (void)create_private_dirs(reporter.dir);
  if (const auto marker = read_text(running_marker_path(reporter))) {
    if (!previous_run_is_alive(*marker)) report_unclean_exit(reporter, *marker, log_path);
  }
  std::error_code ec;
  fs::remove(crash_file_path(reporter), ec);
  const std::string marker = fmt::format("version={}\npid={}\nstarted={}\n", reporter.app_version, ::getpid(),
                                         format_utc_timestamp(std::chrono::system_clock::now()));
  const fs::path path = running_marker_path(reporter);
  // Its write-back is started, not waited for: waiting cost every start up
  // to 9 ms before the window, and the disk has it seconds later anyway.
  if (write_file_atomic(path, fs::path(path).concat(".tmp"), marker, false)) reporter.running_marker = marker;
}

void clear_running_marker(const ErrorReporter& reporter) {
  // Another run started beside this one (or after it) owns the marker now;
  // deleting it would hide that run's crash from the next start.
  if (reporter.running_marker.empty() || read_text(running_marker_path(reporter)) != reporter.running_marker) return;
  std::error_code ec;
  fs::remove(running_marker_path(reporter), ec);
}

void panic_hook(const PanicInfo& info) {
  write_panic_report(info);
  PanicHookState* state = g_panic_hook.load();
  if (state != nullptr && state->previous != nullptr) {
    state->previous(info);
    return;
  }
  std::fprintf(stderr, "tessaron: panic on thread %s at %s: %s\n", current_thread_name().c_str(),
               location_text(info).c_str(), info.text ? info.text->c_str() : "panic");
}

void install_panic_hook(std::shared_ptr<ErrorReporter> reporter) {
  auto* state = new PanicHookState{std::move(reporter)};
  if (PanicHookState* old = g_panic_hook.load()) {
    // Installed before: keep the handlers that were there before us (the
    // old state stays allocated for threads that may still read it).
    state->previous = old->previous;
    state->previous_terminate = old->previous_terminate;
    g_panic_hook.store(state);
    return;
  }
  g_panic_hook.store(state);
  state->previous = set_panic_handler(panic_hook);
  if (state->previous == panic_hook) state->previous = nullptr;
  state->previous_terminate = std::set_terminate(on_terminate);
}

namespace {

[[noreturn]] void end_after_panic_report() {
  // The report is written; end now, before the event loop's end could
  // clear the marker, and without a signal that would add a crash line.
  if (auto* logger = log::logger()) logger->flush();
  std::_Exit(kUiPanicExitStatus);
}

}  // namespace

int run_ui_guarded(const std::function<int()>& body) {
  int code = 0;
  if (run_guarded([&] { code = body(); })) return code;
  end_after_panic_report();
}

void end_with_panic(const PanicInfo& info) {
  report_panic(info);
  end_after_panic_report();
}

}  // namespace tessaron
