#pragma once
// The screens and windows a person can share: the listing that the picker
// shows, its JSON text, and the thumbnails made for it on worker threads.
// Portable: the X11 side lives in sources_x11.cpp behind CaptureFacility.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/source.h"
#include "core/result.h"

namespace tessaron::capture {

// One shareable screen or window. The id is "screen:<n>" or "window:<n>",
// n the low 32 bits of the monitor or window handle; it stays the same for
// as long as the monitor or window exists.
struct CaptureSource {
  std::string id;
  SourceKind kind = SourceKind::Screen;
  std::string name;
  std::optional<std::string> app;
  std::optional<std::uint32_t> pid;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  std::optional<std::string> thumbnail;  // "data:image/jpeg;base64,..."
  bool operator==(const CaptureSource&) const = default;
};

// A window candidate before sorting; larger z_order is nearer the top.
struct WindowEntry {
  std::int32_t z_order = 0;
  CaptureSource source;
};

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What the listing needs of the platform's screen and window facility.
// Handles are stable for the life of the monitor or window and distinct in
// their low 32 bits. Every method may be called from several threads at once.
class CaptureFacility {
 public:
  virtual ~CaptureFacility() = default;
  // Monitors in the system's enumeration order.
  virtual Result<std::vector<std::uint64_t>> list_monitors() = 0;
  virtual Result<PixelSize> monitor_display_mode(std::uint64_t monitor) = 0;
  // The monitor information's primary flag.
  virtual Result<bool> monitor_is_primary(std::uint64_t monitor) = 0;
  // The friendly name, "Unknown Monitor <n>" when the system has none.
  virtual Result<std::string> monitor_name(std::uint64_t monitor) = 0;
  // Top-level windows a person can see, topmost first.
  virtual Result<std::vector<std::uint64_t>> list_windows() = 0;
  virtual bool window_minimised(std::uint64_t window) = 0;
  virtual Result<std::string> window_title(std::uint64_t window) = 0;
  virtual Result<PixelSize> window_client_size(std::uint64_t window) = 0;
  virtual std::optional<std::uint32_t> window_process_id(std::uint64_t window) = 0;
  virtual Result<std::string> window_app_name(std::uint64_t window) = 0;
  // All top-level windows minus the 0-based top-down position minus 1.
  virtual Result<std::int32_t> window_z_order(std::uint64_t window) = 0;
  virtual Result<RgbaImage> monitor_capture_image(std::uint64_t monitor) = 0;
  virtual Result<RgbaImage> window_capture_image(std::uint64_t window) = 0;
  virtual std::uint32_t own_process_id() = 0;
};

// The X11 facility on $DISPLAY; fails when no display can be opened.
Result<std::shared_ptr<CaptureFacility>> open_capture_facility();

// Lists screens (primary first) then windows (topmost first). Never fails:
// what can't be read is left out. With a thumbnail width every record gets
// a thumbnail attempt on worker threads that are joined before it returns.
// Blocks; runs on the "capture-sources" thread.
std::vector<CaptureSource> list_capture_sources(std::optional<std::uint32_t> thumbnail_width);
std::vector<CaptureSource> list_capture_sources(CaptureFacility& facility,
                                                std::optional<std::uint32_t> thumbnail_width);

// The entry of one window, or nothing when it is left out.
std::optional<WindowEntry> window_source(CaptureFacility& facility, std::uint64_t window);

// Fills the thumbnails in place, `chunk_size` records per worker thread,
// and returns once every worker has finished. A worker that can't start or
// ends abnormally is a broken invariant of the calling thread.
void make_thumbnails(CaptureFacility& facility, std::vector<CaptureSource>& list, std::size_t chunk_size,
                     std::uint32_t thumbnail_width);

// The data-URL of a JPEG thumbnail fitted into width x (width * 9 / 16),
// never enlarged; nothing without an image or when scaling or encoding fails.
std::optional<std::string> make_thumbnail(const std::optional<RgbaImage>& image, std::uint32_t thumbnail_width);

// Worker threads for `hardware_threads` logical processors: 2 to 6, 4 for 0.
std::size_t thumbnail_worker_count(unsigned hardware_threads);
// Records per worker: the list length over the workers, rounded up, at least 1.
std::size_t thumbnail_chunk_size(std::size_t list_length, std::size_t workers);

// Compact JSON array, keys in field order, absent values as null.
std::string capture_sources_to_json(const std::vector<CaptureSource>& list);

}  // namespace tessaron::capture
