/*
 * Keeps error reports as JSON files in a folder and posts them to an endpoint later. write_report
 * prunes old files and adds a new one; kick_report_sender then starts at most one background
 * thread per reporter, which waits and uploads what pending_reports lists. The folder is the queue
 * between the two, so reports that couldn't be sent survive the process. Writing and listing
 * swallow their exceptions.
 */
#include "core/reports.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/http.h"
#include "core/redact.h"
#include "core/text.h"
#include "core/thread.h"
#include "core/utf8.h"

namespace tessaron {
namespace {

constexpr std::size_t kMaxReportFiles = 50;
constexpr std::size_t kMaxMessageScalars = 2000;
constexpr std::size_t kMaxDetailsScalars = 61440;

// One counter per process, whatever the reporter: names never repeat.
std::atomic<std::uint64_t> g_report_sequence{0};

std::string machine_name() {
  utsname u{};
  if (::uname(&u) != 0 || u.machine[0] == '\0') return "unknown";
  return u.machine;
}

// Names ending in ".json.tmp" fail this test too, so a temporary file of write_report is never
// listed or sent.
bool is_report_name(std::string_view name) {
  // ".json" alone is a hidden file without an extension.
  return name.size() > 5 && name.ends_with(".json");
}

}  // namespace

// Trailing slashes of the origin are dropped, since the path appended to it starts with one.
std::shared_ptr<ErrorReporter> new_error_reporter(const fs::path& cache_dir, std::string_view origin,
                                                  std::string_view version) {
  auto r = std::make_shared<ErrorReporter>();
  r->dir = cache_dir / "error-reports";
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  r->endpoint = std::string(origin) + "/api/v9/app-errors";
  r->app_version = std::string(version);
  return r;
}

Json build_report_json(std::string_view level, std::string_view message, std::string_view details,
                       std::string_view version, std::chrono::system_clock::time_point when) {
  const std::string machine = machine_name();
  Json j = Json::object();
  j["platform"] = "desktop";
  j["level"] = std::string(level);
  // Redacted before the cut: a token cut first could fall below the length that redact recognizes
  // and stay in the text.
  j["message"] = utf8::truncate(redact(message), kMaxMessageScalars);
  j["details"] = utf8::truncate(redact(details), kMaxDetailsScalars);
  j["app_version"] = fmt::format("Tessaron Desktop {} (native)", version);
  j["device"] = "linux " + ascii_lower(machine);
  j["os"] = "Linux " + machine;
  j["occurred_at"] = format_utc_timestamp(when);
  return j;
}

Json build_report_json(std::string_view level, std::string_view message, std::string_view details,
                       std::string_view version) {
  return build_report_json(level, message, details, version, std::chrono::system_clock::now());
}

// The milliseconds are padded to 15 digits so that sorting names as bytes sorts them by time; the
// pid and the sequence tell apart reports of the same millisecond. 1700000000000, 42 and 3 give
// "001700000000000-42-0003.json".
std::string report_file_name(std::int64_t unix_ms, long pid, std::uint64_t sequence) {
  return fmt::format("{:015}-{}-{:04}.json", std::max<std::int64_t>(0, unix_ms), pid, sequence);
}

// Oldest first, which both the pruning and the upload order rely on. A folder that can't be opened
// gives an empty list; an error midway keeps what was found so far, while an exception drops it
// all.
std::vector<fs::path> pending_reports(const ErrorReporter& reporter) {
  std::vector<fs::path> out;
  try {
    std::error_code ec;
    fs::directory_iterator it(reporter.dir, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      if (is_report_name(it->path().filename().native()) && it->is_regular_file(type_ec)) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  } catch (...) {
    out.clear();
  }
  return out;
}

std::optional<fs::path> write_report(ErrorReporter& reporter, std::string_view level, std::string_view message,
                                     std::string_view details) {
  try {
    if (!create_private_dirs(reporter.dir)) return std::nullopt;

    const auto existing = pending_reports(reporter);
    if (existing.size() >= kMaxReportFiles) {
      // Leaves 49 files so that the new one makes 50: with 50 present only index 0 goes, with 53
      // indexes 0 to 3.
      for (std::size_t i = 0; i + (kMaxReportFiles - 1) < existing.size(); ++i) {
        std::error_code ec;
        fs::remove(existing[i], ec);  // a file that stays still counts as done
      }
    }

    const auto now = std::chrono::system_clock::now();
    const auto ms = static_cast<std::int64_t>(unix_ms(now));
    const std::uint64_t sequence = g_report_sequence.fetch_add(1);
    const fs::path path = reporter.dir / report_file_name(ms, static_cast<long>(::getpid()), sequence);
    fs::path tmp = path;
    tmp += ".tmp";

    const std::string text = json_compact(build_report_json(level, message, details, reporter.app_version, now));
    if (!write_file_atomic(path, tmp, text)) {
      std::error_code ec;
      fs::remove(tmp, ec);
      return std::nullopt;
    }
    return path;
  } catch (...) {
    return std::nullopt;
  }
}

void report_sender_thread(const std::shared_ptr<ErrorReporter>& reporter) {
  // Clears the flag on every way out, an exception included; left set, it would block all later
  // senders of this reporter.
  struct ClearSending {
    ErrorReporter& r;
    ~ClearSending() { r.sending.store(false); }
  } clear{*reporter};
  // The folder is listed only after this pause, so reports written during it go out in the same
  // round.
  std::this_thread::sleep_for(reporter->send_delay);
  upload_pending_reports(*reporter);
}

void kick_report_sender(const std::shared_ptr<ErrorReporter>& reporter) {
  // exchange tests and sets in one step, so of several threads kicking at once only one goes on to
  // start a sender.
  if (!reporter || reporter->sending.exchange(true)) return;
  // The lambda's copy of the shared_ptr keeps the reporter alive for the detached thread. If no
  // thread starts, the flag is taken back here, as no ClearSending will run.
  if (!spawn_detached("error-reports", [reporter] { report_sender_thread(reporter); })) reporter->sending.store(false);
}

std::size_t upload_pending_reports(ErrorReporter& reporter) {
  http::ClientOptions options;
  options.connect_timeout = reporter.connect_timeout;
  options.read_timeout = reporter.read_timeout;
  http::Client client(options);

  // The answer's body is never read: the head decides.
  const http::StreamHandlers head_only{.on_head = [](const http::Response&) { return false; }, .on_body = {}};
  std::size_t delivered = 0;
  for (const auto& path : pending_reports(reporter)) {
    auto text = read_file(path);
    // A file that can't be read or isn't valid UTF-8 is passed over and stays in the folder until
    // pruning reaches it.
    if (!text || !utf8::is_valid(*text)) continue;
    http::Request request{.method = http::Method::Post,
                          .url = reporter.endpoint,
                          .headers = {{"Content-Type", "application/json"}},
                          .body = std::move(*text)};
    auto answer = client.send_streaming(request, head_only);
    // Without an answer the round ends: this file and the later ones stay for another try.
    if (!answer) break;
    const long status = answer->status;
    std::error_code ec;
    if (status >= 200 && status <= 299) {
      fs::remove(path, ec);
      ++delivered;
    } else if (status >= 400 && status <= 428) {
      fs::remove(path, ec);
    } else {
      // A redirect means the endpoint moved: keep the file for a later run.
      break;
    }
  }
  return delivered;
}

}  // namespace tessaron
