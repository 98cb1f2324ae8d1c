#include "shell/webview_rules.h"

#include <algorithm>
#include <system_error>

#include "core/env.h"
#include "core/links.h"
#include "core/url.h"
#include "shell/picker.h"

namespace tessaron {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Documents that aren't the web app's pages: blank and data documents and
// our own built-in pages (by scheme, in any letter case).
bool is_local_document(std::string_view url) {
  const auto parsed = Url::parse(url);
  if (!parsed) return starts_with(url, "data:") || starts_with(url, "about:");
  const std::string& scheme = parsed->scheme();
  return scheme == "about" || scheme == "data" || scheme == "app";
}

// What the engine loads instead of a URL it refused (a javascript: link in
// a new window, a URL over its length limit).
bool is_blocked_blank(std::string_view url) { return starts_with(url, "about:blank#blocked"); }

}  // namespace

NavigationDecision main_navigation(std::string_view url, std::string_view origin, NavigationStart start) {
  if (is_local_document(url)) return {start == NavigationStart::Native && !is_blocked_blank(url), std::nullopt};
  if (may_navigate_in_app(url, origin)) return {true, std::nullopt};
  if (may_open_externally(url)) return {false, ShellEvent{ev::OpenExternal{std::string(url)}}};
  return {false, std::nullopt};
}

bool is_app_page(std::string_view url, std::string_view origin) {
  return !is_local_document(url) && may_navigate_in_app(url, origin);
}

std::optional<ShellEvent> restore_after_blank(std::string_view url, std::string_view origin,
                                              std::string_view last_app_url) {
  const auto parsed = Url::parse(url);
  if (!parsed || parsed->scheme() != "about") return std::nullopt;
  return ShellEvent{ev::Navigate{last_app_url.empty() ? std::string(origin) + "/app" : std::string(last_app_url)}};
}

std::optional<ShellEvent> main_new_window(std::string_view url, std::string_view origin, bool pressed) {
  if (!pressed || is_local_document(url)) return std::nullopt;
  if (may_navigate_in_app(url, origin)) return ShellEvent{ev::Navigate{std::string(url)}};
  if (may_open_externally(url)) return ShellEvent{ev::OpenExternal{std::string(url)}};
  return std::nullopt;
}

bool title_is_address(std::string_view title, std::string_view url) {
  if (title.empty() || url.empty()) return false;
  if (title == url) return true;
  const auto parsed = Url::parse(url);
  if (!parsed || !parsed->has_host()) return false;
  // The engine's display form of an address.
  std::string shown = parsed->scheme() == "http" ? std::string() : parsed->scheme() + "://";
  shown += parsed->host();
  const std::string path = parsed->pathname();
  const std::string rest = parsed->search() + parsed->hash();
  if (!(path == "/" && rest.empty())) shown += path + rest;
  return title == shown || title == shown + "/";
}

bool helper_may_navigate(std::string_view url) {
  return !starts_with(url, "http:") && !starts_with(url, "https:") && !starts_with(url, "file:");
}

bool permission_allowed(PermissionKind kind, std::string_view requester, std::string_view origin) {
  switch (kind) {
    case PermissionKind::Microphone:
    case PermissionKind::Camera:
    case PermissionKind::Notifications: return requester == origin;
    default: return false;
  }
}

void CaptureFallback::fell_back(Clock::time_point at) {
  std::optional<Held> held = take_held();
  if (held && at - held->since <= kEarlyRequestWait) {
    fallback_.reset();
    held->answer(true);
    return;
  }
  fallback_ = at;
  if (held) held->answer(false);
}

std::optional<std::uint64_t> CaptureFallback::ask(Clock::time_point at, Answer answer) {
  if (fallback_ && *fallback_ <= at && at - *fallback_ <= kFallbackWindow) {
    fallback_.reset();
    answer(true);
    return std::nullopt;
  }
  fallback_.reset();
  std::optional<Held> earlier = take_held();
  held_ = Held{++asked_, at, std::move(answer)};
  if (earlier) earlier->answer(false);
  return asked_;
}

void CaptureFallback::give_up(std::uint64_t number) {
  if (!held_ || held_->number != number) return;
  take_held()->answer(false);
}

// Taken out before it is answered, so an answer that asks again finds the
// object consistent.
std::optional<CaptureFallback::Held> CaptureFallback::take_held() {
  std::optional<Held> held = std::move(held_);
  held_.reset();
  return held;
}

std::optional<std::uint64_t> answer_desktop_capture(std::string_view requester, std::string_view top,
                                                    std::string_view origin, CaptureFallback& fallback,
                                                    CaptureFallback::Clock::time_point at,
                                                    CaptureFallback::Answer answer) {
  if (requester != origin || top != origin) {
    answer(false);
    return std::nullopt;
  }
  if (!own_picker_enabled()) {
    answer(true);
    return std::nullopt;
  }
  return fallback.ask(at, std::move(answer));
}

std::optional<fs::path> download_folder() {
  if (auto dir = env_nonempty("XDG_DOWNLOAD_DIR")) return fs::path(*dir);
  if (auto home = env_nonempty("HOME")) return fs::path(*home) / "Downloads";
  if (auto profile = env_nonempty("USERPROFILE")) return fs::path(*profile) / "Downloads";
  return std::nullopt;
}

namespace {

// Longest file name (one component) in bytes on Linux file systems.
constexpr std::size_t kLongestName = 255;
// Tries before giving up: a few thousand same-name files is plenty, and
// the search runs on the UI thread.
constexpr int kNameTries = 10000;
// An "extension" longer than this is part of the name for shortening.
constexpr std::size_t kLongestKeptExtension = 32;

// The first `max_bytes` bytes of `s`, ending on a UTF-8 boundary.
std::string cut_utf8(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut));
}

// "<stem> (n)<ext>" within `budget` bytes, the stem cut first; empty when
// nothing of the stem would be left.
std::string candidate_name(std::string_view stem, std::string_view ext, unsigned n, std::size_t budget) {
  const std::string suffix = n == 0 ? std::string() : " (" + std::to_string(n) + ")";
  if (ext.size() > kLongestKeptExtension || ext.size() + suffix.size() >= budget) {
    // Keep the suffix; the long tail goes with the stem.
    const std::string whole = std::string(stem) + std::string(ext);
    if (suffix.size() >= budget) return {};
    return cut_utf8(whole, budget - suffix.size()) + suffix;
  }
  const std::string kept = cut_utf8(stem, budget - suffix.size() - ext.size());
  if (kept.empty() && !stem.empty()) return {};
  return kept + suffix + std::string(ext);
}

}  // namespace

Result<fs::path> reserve_download_path(const fs::path& folder, const fs::path& name) {
  const std::string stem = name.stem().string();
  const std::string ext = name.extension().string();
  std::size_t budget = kLongestName;
  unsigned n = 0;
  for (int tries = 0; tries < kNameTries; ++tries) {
    const std::string component = candidate_name(stem, ext, n, budget);
    if (component.empty()) break;
    const fs::path path = folder / component;
    const std::error_code made = create_new_file(path);
    if (!made) return path;
    if (made == std::errc::file_exists) {
      ++n;
    } else if (made == std::errc::filename_too_long && component.size() > 1) {
      // The folder's file system (or the whole path) takes less: shorten.
      budget = std::min(budget, component.size()) - std::max<std::size_t>(1, component.size() / 8);
    } else {
      return fail("couldn't create " + path.string() + " (" + made.message() + ")");
    }
  }
  return fail("no free name for " + name.string() + " in " + folder.string());
}

Result<fs::path> download_destination(const fs::path& suggested) {
  fs::path name = suggested.filename();
  if (name.empty() || name == "." || name == "..") name = "download";
  const std::optional<fs::path> folder = download_folder();
  if (!folder) return reserve_download_path(suggested.parent_path(), name);
  std::error_code ec;
  fs::create_directories(*folder, ec);  // a folder that can't be made fails the reservation
  return reserve_download_path(*folder, name);
}

void release_download_path(const fs::path& path) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::regular && fs::file_size(path, ec) == 0 && !ec)
    fs::remove(path, ec);
}

void DownloadGate::user_acted(Clock::time_point at) {
  inputs_.push_back(at);
  if (inputs_.size() > kKeptInputs) inputs_.pop_front();
}

bool DownloadGate::may_start(Clock::time_point at) {
  while (!inputs_.empty() && at - inputs_.front() > kDownloadGrace) inputs_.pop_front();
  if (inputs_.empty() || inputs_.front() > at) return false;
  inputs_.pop_front();
  return true;
}

}  // namespace tessaron
