#pragma once
// What a screen share captures pictures from. The stream names a screen or
// a window by its id text ("screen:<n>" or "window:<n>", or "portal:<n>" for
// what the desktop portal handed over); a CaptureBackend
// finds the live source behind an id, and the FrameSource it hands out grabs
// images of it. The X11 backend lives in the capture sources; tests use fakes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace tessaron::capture {

enum class SourceKind { Window, Screen };

// A parsed source id: the kind and the low 32 bits of the handle.
struct SourceId {
  SourceKind kind = SourceKind::Screen;
  std::uint32_t number = 0;
};

// An image as RGBA8 (red, green, blue, alpha per pixel), rows from the top,
// exactly width * height * 4 bytes.
struct RgbaImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The outcome of one grab.
struct FrameGrab {
  enum class Kind {
    Frame,  // `image` holds the picture
    Skip,   // no picture this time (capture error, minimised window); the source may still be there
    Gone,   // the source is gone (monitor unplugged, window closed)
  };
  Kind kind = Kind::Skip;
  RgbaImage image;

  static FrameGrab frame(RgbaImage image) { return FrameGrab{Kind::Frame, std::move(image)}; }
  static FrameGrab skip() { return FrameGrab{Kind::Skip, {}}; }
  static FrameGrab gone() { return FrameGrab{Kind::Gone, {}}; }
};

// One live screen or window. Used by one thread at a time (a stream's
// grabber), possibly another than the one that opened it.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Grabs the current picture at the source's pixel size. Never throws;
  // blocks only for the capture itself.
  virtual FrameGrab grab() = 0;
  // The id of the process that owns a window, when the system can tell;
  // none for a screen.
  virtual std::optional<std::uint32_t> owner_pid() = 0;
};

// Finds live screens and windows. Shared by every stream; safe to call
// from several threads at once.
class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  // The live source whose handle's low 32 bits are `id.number`, or null when
  // there is none (or the system's lists can't be had). Never throws.
  virtual std::unique_ptr<FrameSource> open(const SourceId& id) = 0;
};

// Reads an unsigned 32-bit decimal: digits only, one optional leading "+",
// no overflow. Anything else (empty, a lone sign, "-", other characters) is none.
std::optional<std::uint32_t> parse_source_number(std::string_view text);

// Reads "window:<n>" or "screen:<n>" (the kind exact and case-sensitive,
// split at the first ":"); none for anything else.
std::optional<SourceId> parse_source_id(std::string_view id);

// The live source that `id` names, or null when the id is unreadable or
// names nothing live. A "portal:<n>" id goes to the portal sources
// (pipewire_source.h), any other to `backend`.
std::unique_ptr<FrameSource> resolve_source(CaptureBackend& backend, std::string_view id);

// The backend of this platform (X11 through xcb), made by the capture sources.
std::shared_ptr<CaptureBackend> make_capture_backend();

}  // namespace tessaron::capture
