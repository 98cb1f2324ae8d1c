/*
 * Builds the list of screens and windows that can be shared, with optional thumbnails, and writes
 * it as JSON. The facility answers each query; a screen or window whose required facts can't be
 * read is left out, while missing extras leave a field empty. Screens come first, with the primary
 * one leading, then windows from the top of the stacking order down. Thumbnails are made last: the
 * finished list is cut into chunks, and one thread per chunk fills in the records of its own
 * chunk, so the list must not change size until they are joined.
 */
#include "capture/sources.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "capture/frames.h"
#include "core/base64.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/thread.h"
#include "core/utf8.h"

namespace tessaron::capture {
namespace {

constexpr const char* kTarget = "tessaron_capture";
constexpr std::uint32_t kMinWindowSide = 64;
constexpr std::uint8_t kThumbnailQuality = 70;

std::vector<CaptureSource> list_screens(CaptureFacility& facility) {
  std::vector<CaptureSource> screens;
  auto monitors = facility.list_monitors();
  if (!monitors) return screens;
  std::size_t position = 0;
  for (std::uint64_t monitor : *monitors) {
    ++position;  // counts the monitors that are left out as well
    auto mode = facility.monitor_display_mode(monitor);
    if (!mode) continue;
    CaptureSource s;
    // The id carries the low 32 bits of the handle: 0x100000007 becomes "screen:7". find_handle
    // compares the same bits on the way back.
    const auto number = static_cast<std::uint32_t>(monitor);
    s.id = fmt::format("screen:{}", number);
    s.kind = SourceKind::Screen;
    s.name = fmt::format("Screen {}", position);
    if (auto name = facility.monitor_name(monitor)) s.app = std::move(*name);
    s.width = mode->width;
    s.height = mode->height;
    auto primary = facility.monitor_is_primary(monitor);
    // When the facility can't tell, the first monitor of its list counts as primary.
    s.primary = primary ? *primary : position == 1;
    screens.push_back(std::move(s));
  }
  // The sort is stable, so screens other than the primary keep the facility's order and the
  // "Screen <n>" numbers stay ascending among them.
  if (screens.size() > 1)
    std::stable_sort(screens.begin(), screens.end(),
                     [](const CaptureSource& a, const CaptureSource& b) { return a.primary && !b.primary; });
  return screens;
}

std::vector<CaptureSource> list_windows(CaptureFacility& facility) {
  std::vector<WindowEntry> entries;
  if (auto windows = facility.list_windows()) {
    for (std::uint64_t window : *windows)
      if (auto entry = window_source(facility, window)) entries.push_back(std::move(*entry));
  }
  // Highest z-order first; windows with equal values keep the order in which they were listed.
  if (entries.size() > 1)
    std::stable_sort(entries.begin(), entries.end(),
                     [](const WindowEntry& a, const WindowEntry& b) { return a.z_order > b.z_order; });
  std::vector<CaptureSource> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.source));
  return out;
}

// Finds the handle whose low 32 bits are `number` in a list made once per worker.
std::optional<std::uint64_t> find_handle(const std::vector<std::uint64_t>& handles, std::uint32_t number) {
  // Should two handles share their low 32 bits, the first in the list is taken.
  for (std::uint64_t h : handles)
    if (static_cast<std::uint32_t>(h) == number) return h;
  return std::nullopt;
}

// Fills in the thumbnails of `count` records from `first`. Records hold shortened handles, so the
// full ones are looked up in lists fetched anew; a window closed in the meantime isn't found and
// ends up without a thumbnail.
void thumbnail_worker(CaptureFacility& facility, CaptureSource* first, std::size_t count, std::uint32_t width) {
  const auto windows = facility.list_windows().value_or(std::vector<std::uint64_t>{});
  const auto monitors = facility.list_monitors().value_or(std::vector<std::uint64_t>{});
  for (std::size_t i = 0; i < count; ++i) {
    CaptureSource& record = first[i];
    std::optional<RgbaImage> image;
    const auto colon = record.id.find(':');
    const auto number =
        colon == std::string::npos ? std::nullopt : parse_source_number(std::string_view(record.id).substr(colon + 1));
    if (number) {
      const bool screen = record.kind == SourceKind::Screen;
      if (auto handle = find_handle(screen ? monitors : windows, *number)) {
        auto captured = screen ? facility.monitor_capture_image(*handle) : facility.window_capture_image(*handle);
        if (captured) image = std::move(*captured);
      }
    }
    // This is the sole write to a record, and the chunks don't overlap, so the workers need no
    // lock.
    record.thumbnail = make_thumbnail(image, width);
  }
}

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  out += text ? json_quote(*text) : "null";
}

}  // namespace

// Decides whether a window is offered at all. A window needs a readable title that isn't blank and
// a readable size; the app name, process id and z-order may be missing.
std::optional<WindowEntry> window_source(CaptureFacility& facility, std::uint64_t window) {
  if (facility.window_minimised(window)) return std::nullopt;
  auto title = facility.window_title(window);
  if (!title) return std::nullopt;
  auto size = facility.window_client_size(window);
  if (!size) return std::nullopt;
  // One short side is enough to leave a window out: 1000 x 63 is refused, 64 x 64 is kept.
  if (size->width < kMinWindowSide || size->height < kMinWindowSide) return std::nullopt;
  const std::string name(utf8::trim_white_space(*title));
  if (name.empty()) return std::nullopt;
  const auto pid = facility.window_process_id(window);
  // Leaves out this process's own windows. A window whose process is unknown stays in the list.
  if (pid && *pid == facility.own_process_id()) return std::nullopt;

  WindowEntry entry;
  entry.z_order = facility.window_z_order(window).value_or(0);
  CaptureSource& s = entry.source;
  s.id = fmt::format("window:{}", static_cast<std::uint32_t>(window));
  s.kind = SourceKind::Window;
  s.name = name;
  if (auto app = facility.window_app_name(window); app && !app->empty()) s.app = std::move(*app);
  s.pid = pid;
  s.width = size->width;
  s.height = size->height;
  return entry;
}

std::size_t thumbnail_worker_count(unsigned hardware_threads) {
  // hardware_concurrency() answers 0 when the number isn't known.
  if (hardware_threads == 0) return 4;
  // One hardware thread gives 2 workers, sixteen give 6.
  return std::clamp<std::size_t>(hardware_threads, 2, 6);
}

std::size_t thumbnail_chunk_size(std::size_t list_length, std::size_t workers) {
  if (workers == 0) workers = 1;
  // Rounds up so that there are no more chunks than workers: 10 records for 4 workers give (10 +
  // 3) / 4 = 3, thus chunks of 3, 3, 3 and 1. The minimum of 1 keeps the loop in make_thumbnails
  // advancing.
  return std::max<std::size_t>(1, (list_length + workers - 1) / workers);
}

// Returns after the workers have been joined, which is what lets them hold plain pointers into
// `list` and a reference to `facility`. The facility is called from several threads at once here.
void make_thumbnails(CaptureFacility& facility, std::vector<CaptureSource>& list, std::size_t chunk_size,
                     std::uint32_t thumbnail_width) {
  if (chunk_size == 0) chunk_size = 1;
  struct Worker {
    std::jthread thread;  // joined on every way out
    // Held by pointer because the Worker is moved into the vector while its thread may already be
    // running; the thread has its own share of the flag.
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  };
  std::vector<Worker> workers;
  bool start_failed = false;
  for (std::size_t begin = 0; begin < list.size(); begin += chunk_size) {
    const std::size_t count = std::min(chunk_size, list.size() - begin);
    Worker w;
    CaptureSource* first = list.data() + begin;
    auto started = spawn_thread("capture-thumbnail", [&facility, first, count, thumbnail_width, done = w.finished] {
      thumbnail_worker(facility, first, count, thumbnail_width);
      // The last step of the thread, so the flag stays false if the work is left early.
      done->store(true);
    });
    if (!started) {
      start_failed = true;
      // Leaves the loop instead of failing on the spot, so that the workers already started are
      // joined first.
      break;
    }
    w.thread = std::move(*started);
    workers.push_back(std::move(w));
  }
  bool all_finished = true;
  for (auto& w : workers) {
    w.thread.join();
    all_finished = all_finished && w.finished->load();
  }
  // Both checks come after the joins, when no worker is writing to the list any more.
  TESSARON_INVARIANT(!start_failed, "a thumbnail worker couldn't be started");
  TESSARON_INVARIANT(all_finished, "a thumbnail worker ended abnormally");
}

std::optional<std::string> make_thumbnail(const std::optional<RgbaImage>& image, std::uint32_t thumbnail_width) {
  if (!image) return std::nullopt;
  // The picture is fitted into a 16:9 box: a width of 320 allows a height of 320 * 9 / 16 = 180.
  const auto [w, h] = fit_size(image->width, image->height, thumbnail_width, thumbnail_width * 9 / 16);
  auto pixels = resize_rgba(image->rgba, image->width, image->height, w, h);
  if (!pixels) return std::nullopt;
  auto jpeg = encode_jpeg(*pixels, w, h, kThumbnailQuality);
  if (!jpeg) return std::nullopt;
  const std::string_view bytes(reinterpret_cast<const char*>(jpeg->data()), jpeg->size());
  // A data URL, so the thumbnail travels inside the JSON and needs no request of its own.
  return "data:image/jpeg;base64," + base64_encode(bytes);
}

std::vector<CaptureSource> list_capture_sources(CaptureFacility& facility,
                                                std::optional<std::uint32_t> thumbnail_width) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<CaptureSource> list = list_screens(facility);
  auto windows = list_windows(facility);
  list.insert(list.end(), std::make_move_iterator(windows.begin()), std::make_move_iterator(windows.end()));
  // Without a width nothing is captured, and the thumbnails stay empty.
  if (thumbnail_width) {
    const std::size_t workers = thumbnail_worker_count(std::thread::hardware_concurrency());
    make_thumbnails(facility, list, thumbnail_chunk_size(list.size(), workers), *thumbnail_width);
  }
  if (log::would_log(log::Level::Debug)) {
    LOG_DEBUG(kTarget, "{} capture sources in {}", list.size(),
              format_duration(std::chrono::steady_clock::now() - start));
  }
  return list;
}

std::vector<CaptureSource> list_capture_sources(std::optional<std::uint32_t> thumbnail_width) {
  auto facility = open_capture_facility();
  if (!facility) {
    LOG_DEBUG(kTarget, "no capture sources: {}", facility.error());
    // No facility gives an empty list, which the caller can't tell from a system with nothing to
    // share; the reason goes to the debug log.
    return {};
  }
  return list_capture_sources(**facility, thumbnail_width);
}

std::string capture_sources_to_json(const std::vector<CaptureSource>& list) {
  std::string out = "[";
  for (const auto& s : list) {
    // `out` starts as "[", so a length over 1 means that a record precedes this one.
    if (out.size() > 1) out += ',';
    out += "{\"id\":";
    out += json_quote(s.id);
    out += ",\"kind\":";
    out += s.kind == SourceKind::Window ? "\"window\"" : "\"screen\"";
    out += ",\"name\":";
    out += json_quote(s.name);
    out += ",\"app\":";
    // A missing app, pid or thumbnail is written as null, so the keys are the same in every
    // record.
    append_optional_text(out, s.app);
    out += ",\"pid\":";
    out += s.pid ? std::to_string(*s.pid) : "null";
    out += ",\"width\":" + std::to_string(s.width);
    out += ",\"height\":" + std::to_string(s.height);
    out += s.primary ? ",\"primary\":true" : ",\"primary\":false";
    out += ",\"thumbnail\":";
    append_optional_text(out, s.thumbnail);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace tessaron::capture
