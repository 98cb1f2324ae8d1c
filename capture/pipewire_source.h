#pragma once
// Screens and windows that the desktop portal hands over on a Wayland
// session. The shell runs the portal's dialog and registers what it answered
// (a PipeWire socket and a node) under an id "portal:<n>"; the stream service
// resolves that id like any other (resolve_source) and reads the node's
// frames through a PipeWire stream. No PipeWire type shows here.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "capture/source.h"
#include "core/result.h"

namespace tessaron::capture {

// Opens a stream on PipeWire node `node_id` over `pipewire_fd`, a socket
// connected to the PipeWire daemon (what the portal's OpenPipeWireRemote
// answers). Takes the descriptor: it is closed on failure too. Frames come
// as raw video in BGRx, BGRA, RGBx or RGBA in shared-memory buffers; each
// buffer's stride and offset are honoured. grab() answers Skip until the
// first buffer, then the newest picture, and the last one again while no new
// buffer comes (a still screen sends none); Gone once the node is removed,
// the stream fails or the daemon hangs up. A new size gives frames of that
// size. owner_pid() is none. The stream runs on a thread of its own,
// "capture-pipewire"; fails when that thread or the connection can't be had.
Result<std::unique_ptr<FrameSource>> open_pipewire_source(int pipewire_fd, std::uint32_t node_id);

// What the portal answered for one pick.
struct PortalStream {
  int pipewire_fd = -1;  // the registry owns it from registration on
  std::uint32_t node_id = 0;
  SourceKind kind = SourceKind::Screen;
  // Run once, on any thread and under no lock of the registry, when the
  // stream that used the source has ended, when end_portal_source ends an
  // unused one, or when it is dropped unused (not opened within
  // kUnusedPortalSourceLifetime). The shell closes the portal's session here.
  std::function<void()> on_end;
};

// How long a registered source waits to be used before it is dropped.
inline constexpr std::chrono::seconds kUnusedPortalSourceLifetime{60};

// Registers `stream` and answers its id, "portal:<n>" (n counts from 1 and
// is never reused in a process). Safe on any thread.
std::string register_portal_source(PortalStream stream);

// The portal closed the session behind `id` (its Closed signal): a live
// source of it answers Gone from now on, and an unused one is dropped (its
// on_end runs). Unknown ids are ignored. Safe on any thread.
void end_portal_source(std::string_view id);

// The number of a "portal:<n>" id; none for anything else.
std::optional<std::uint32_t> parse_portal_source_id(std::string_view id);

// The kind that `id` was registered with, while it is registered; none for
// other ids. A stream asks this for its sound: a portal screen shares all
// but our own process tree, a portal window (no process known) no sound.
std::optional<SourceKind> portal_source_kind(std::string_view id);

// A source of the registered `id`, or null when it is unknown, ended, or its
// stream can't be opened (then on_end runs). Every source of one id reads
// the same PipeWire stream, which is opened with the first; the stream ends
// when its last source goes after one has grabbed (or after
// end_portal_source), and then on_end runs.
std::unique_ptr<FrameSource> open_portal_source(std::string_view id);

}  // namespace tessaron::capture
