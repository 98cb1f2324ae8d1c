// The PipeWire stream behind a portal source. PipeWire's callbacks run on
// the stream's own loop thread; they copy each new picture out of its
// buffer (the buffer goes back at once, so the producer never waits on us)
// and grab() converts the newest copy on the grabber's thread.
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstring>

#include "capture/frames.h"
#include "capture/pipewire_source.h"
#include "core/library.h"
#include "core/log.h"
#include "core/thread.h"
#include "core/thread_annotations.h"

// PipeWire's calls and its parameter builders are C macros, made of GNU
// statement expressions and compound literals.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#pragma clang diagnostic ignored "-Wc99-extensions"
#endif

namespace tessaron::capture {
namespace {

constexpr const char* kTarget = "tessaron_capture::pipewire";
constexpr const char* kThreadName = "capture-pipewire";
constexpr std::uint32_t kMaxSide = 16384;
constexpr std::chrono::milliseconds kFreshWait{6};

// The layouts we take, in our order of preference; each is 4 bytes a pixel.
enum class Layout { Bgrx, Bgra, Rgbx, Rgba };

std::optional<Layout> layout_of(std::uint32_t format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_BGRx: return Layout::Bgrx;
    case SPA_VIDEO_FORMAT_BGRA: return Layout::Bgra;
    case SPA_VIDEO_FORMAT_RGBx: return Layout::Rgbx;
    case SPA_VIDEO_FORMAT_RGBA: return Layout::Rgba;
    default: return std::nullopt;
  }
}

// Packed rows of one picture as the producer laid them out.
struct RawPicture {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Layout layout = Layout::Bgrx;
};

void to_rgba(const RawPicture& raw, RgbaImage& out) {
  const std::size_t pixels = std::size_t{raw.width} * raw.height;
  out.width = raw.width;
  out.height = raw.height;
  out.rgba.resize(pixels * 4);
  const std::uint8_t* src = raw.bytes.data();
  std::uint8_t* dst = out.rgba.data();
  switch (raw.layout) {
    case Layout::Bgrx: bgrx_to_rgba(src, std::size_t{raw.width} * 4, raw.width, raw.height, dst); break;
    case Layout::Bgra:
      for (std::size_t i = 0; i < pixels * 4; i += 4) {
        dst[i] = src[i + 2];
        dst[i + 1] = src[i + 1];
        dst[i + 2] = src[i];
        dst[i + 3] = src[i + 3];
      }
      break;
    case Layout::Rgbx:
      std::memcpy(dst, src, pixels * 4);
      for (std::size_t i = 3; i < pixels * 4; i += 4) dst[i] = 255;
      break;
    case Layout::Rgba: std::memcpy(dst, src, pixels * 4); break;
  }
}

// The calls that go through the library; the rest of PipeWire's API used
// here (the loop's invoke, the core's and the registry's methods, the spa_
// builders and parsers) is inline in its headers.
// clang-format off
#define TESSARON_PIPEWIRE_FUNCTIONS(X) \
  X(pw_, context_connect_fd)           \
  X(pw_, context_destroy)              \
  X(pw_, context_new)                  \
  X(pw_, core_disconnect)              \
  X(pw_, init)                         \
  X(pw_, properties_new)               \
  X(pw_, proxy_destroy)                \
  X(pw_, stream_add_listener)          \
  X(pw_, stream_connect)               \
  X(pw_, stream_dequeue_buffer)        \
  X(pw_, stream_destroy)               \
  X(pw_, stream_new)                   \
  X(pw_, stream_queue_buffer)          \
  X(pw_, stream_update_params)         \
  X(pw_, thread_loop_destroy)          \
  X(pw_, thread_loop_get_loop)         \
  X(pw_, thread_loop_lock)             \
  X(pw_, thread_loop_new)              \
  X(pw_, thread_loop_start)            \
  X(pw_, thread_loop_stop)             \
  X(pw_, thread_loop_unlock)
// clang-format on
TESSARON_LIBRARY_TABLE(PipeWireApi, TESSARON_PIPEWIRE_FUNCTIONS)

// Opened by the first portal share, and initialised once with it: only a
// desktop that shares through the portal needs PipeWire.
const Result<PipeWireApi>& pipewire_api() {
  static const auto* api = [] {
    auto* loaded = new Result<PipeWireApi>(load_library_table<PipeWireApi>("libpipewire-0.3.so.0"));
    if (*loaded) (*loaded)->init(nullptr, nullptr);
    return loaded;
  }();
  return *api;
}

// Only where pipewire_api() has answered a table.
const PipeWireApi& pw() { return *pipewire_api(); }

class PipeWireSource final : public FrameSource {
 public:
  explicit PipeWireSource(std::uint32_t node_id) : node_id_(node_id) {}

  ~PipeWireSource() override {
    if (loop_) {
      // The stream and the connection go while the loop is held, so no
      // callback of theirs runs any more once the thread is stopped.
      pw().thread_loop_lock(loop_);
      if (stream_) pw().stream_destroy(stream_);
      if (registry_) pw().proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
      if (core_) pw().core_disconnect(core_);
      pw().thread_loop_unlock(loop_);
      pw().thread_loop_stop(loop_);
    }
    if (context_) pw().context_destroy(context_);
    if (loop_) pw().thread_loop_destroy(loop_);
  }
  PipeWireSource(const PipeWireSource&) = delete;
  PipeWireSource& operator=(const PipeWireSource&) = delete;

  // Takes `fd` whatever happens.
  Status start(int fd) {
    loop_ = pw().thread_loop_new(kThreadName, nullptr);
    if (!loop_) {
      ::close(fd);
      return fail("Couldn't start the screen stream", "no PipeWire loop");
    }
    context_ = pw().context_new(pw().thread_loop_get_loop(loop_), nullptr, 0);
    if (!context_) {
      ::close(fd);
      return fail("Couldn't start the screen stream", "no PipeWire context");
    }
    if (pw().thread_loop_start(loop_) < 0) {
      ::close(fd);
      return fail("Couldn't start the screen stream", "the PipeWire thread didn't start");
    }
    pw().thread_loop_lock(loop_);
    Status connected = connect(fd);
    pw().thread_loop_unlock(loop_);
    return connected;
  }

  FrameGrab grab() override {
    // Every source of one portal id shares this stream, so two streams'
    // grabbers may come at once; the conversion buffers are one grab's.
    MutexLock grabbing(grab_mutex_);
    {
      MutexLock lock(mutex_);
      // A grab that comes just before the producer's next buffer would send
      // the last picture again and lose the next one to the one after it
      // (two clocks of the same rate drift in and out of step); a short
      // wait keeps the grabs just behind the buffers. A still screen costs
      // this wait per grab, on the grabber's thread only.
      if (has_picture_ && !fresh_ && !gone_) fresh_or_gone_.wait_for(mutex_, kFreshWait);
      if (gone_) return FrameGrab::gone();
      if (!has_picture_) return FrameGrab::skip();
      if (fresh_) {
        std::swap(pending_, converting_);
        fresh_ = false;
      }
    }
    // Converted outside the lock, so the loop thread can copy the next
    // picture meanwhile. The raw copy stays for a repeat, which converts it
    // again: that costs what a copy of the converted picture would, and a
    // new picture needs no such copy.
    RgbaImage image;
    to_rgba(converting_, image);
    return FrameGrab::frame(std::move(image));
  }

  std::optional<std::uint32_t> owner_pid() override { return std::nullopt; }

 private:
  Status connect(int fd) {
    // A name for the thread in our reports as well as in the kernel's list.
    pw_loop_invoke(
        pw().thread_loop_get_loop(loop_),
        [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void*) -> int {
          set_current_thread_name(kThreadName);
          return 0;
        },
        0, nullptr, 0, false, nullptr);

    core_ = pw().context_connect_fd(context_, fd, nullptr, 0);
    if (!core_) return fail("Couldn't connect to the screen stream", std::strerror(errno));
    static const pw_core_events core_events = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.error = [](void* self, std::uint32_t id, int, int res, const char* message) {
        if (id == PW_ID_CORE) static_cast<PipeWireSource*>(self)->end("the PipeWire connection failed", res, message);
      };
      return e;
    }();
    pw_core_add_listener(core_, &core_listener_, &core_events, this);

    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    if (!registry_) return fail("Couldn't connect to the screen stream", "no PipeWire registry");
    static const pw_registry_events registry_events = [] {
      pw_registry_events e{};
      e.version = PW_VERSION_REGISTRY_EVENTS;
      e.global_remove = [](void* data, std::uint32_t id) {
        auto* self = static_cast<PipeWireSource*>(data);
        if (id == self->node_id_) self->end("the shared node went away", 0, nullptr);
      };
      return e;
    }();
    pw_registry_add_listener(registry_, &registry_listener_, &registry_events, this);

    stream_ =
        pw().stream_new(core_, "tessaron-screen-share",
                        pw().properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                            PW_KEY_MEDIA_ROLE, "Screen", PW_KEY_NODE_DONT_RECONNECT, "true", nullptr));
    if (!stream_) return fail("Couldn't open the screen stream", std::strerror(errno));
    static const pw_stream_events stream_events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = [](void* data, pw_stream_state old, pw_stream_state state, const char* error) {
        auto* self = static_cast<PipeWireSource*>(data);
        if (state == PW_STREAM_STATE_ERROR) self->end("the stream failed", 0, error);
        // Unconnected after having been connected: the session manager or
        // the daemon took the stream down.
        if (state == PW_STREAM_STATE_UNCONNECTED && old != PW_STREAM_STATE_UNCONNECTED)
          self->end("the stream was disconnected", 0, nullptr);
      };
      e.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
        static_cast<PipeWireSource*>(data)->on_param(id, param);
      };
      e.process = [](void* data) { static_cast<PipeWireSource*>(data)->on_process(); };
      return e;
    }();
    pw().stream_add_listener(stream_, &stream_listener_, &stream_events, this);

    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_rectangle size_default{1920, 1080}, size_min{1, 1}, size_max{kMaxSide, kMaxSide};
    spa_fraction rate_default{60, 1}, rate_min{0, 1}, rate_max{1000, 1};
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max)));
    const int rc = pw().stream_connect(
        stream_, PW_DIRECTION_INPUT, node_id_,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    if (rc < 0) return fail("Couldn't open the screen stream", std::strerror(-rc));
    return {};
  }

  // On the loop thread.
  void on_param(std::uint32_t id, const spa_pod* param) {
    if (id != SPA_PARAM_Format || param == nullptr) return;
    std::uint32_t media_type = 0, media_subtype = 0;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
        media_subtype != SPA_MEDIA_SUBTYPE_raw)
      return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    const auto layout = layout_of(info.format);
    if (!layout || info.size.width == 0 || info.size.height == 0 || info.size.width > kMaxSide ||
        info.size.height > kMaxSide) {
      end("the stream offered a picture format we can't read", 0, nullptr);
      return;
    }
    layout_ = *layout;
    width_ = info.size.width;
    height_ = info.size.height;
    LOG_INFO(kTarget, "stream of node {}: {}x{}, format {}", node_id_, width_, height_, info.format);

    // Shared-memory buffers only: no GPU buffer is mapped here.
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[3];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    // A window may come as a region of a larger buffer.
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region))));
    pw().stream_update_params(stream_, params, 3);
  }

  // On the loop thread: copies the newest buffer's picture out and hands
  // every buffer straight back.
  void on_process() {
    pw_buffer* newest = nullptr;
    while (pw_buffer* next = pw().stream_dequeue_buffer(stream_)) {
      if (newest) pw().stream_queue_buffer(stream_, newest);
      newest = next;
    }
    if (!newest) return;
    copy_picture(*newest->buffer);
    pw().stream_queue_buffer(stream_, newest);
  }

  void copy_picture(const spa_buffer& buffer) {
    if (width_ == 0 || buffer.n_datas < 1) return;
    auto* header = static_cast<const spa_meta_header*>(
        spa_buffer_find_meta_data(&buffer, SPA_META_Header, sizeof(spa_meta_header)));
    if (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) return;
    const spa_data& d = buffer.datas[0];
    if (d.type != SPA_DATA_MemFd && d.type != SPA_DATA_MemPtr) return;
    // A buffer without a picture (a cursor move, say) leaves the last one.
    if (!d.data || !d.chunk || d.chunk->size == 0 || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) return;
    const std::size_t full_row = std::size_t{width_} * 4;
    const std::size_t stride = d.chunk->stride > 0 ? std::size_t(d.chunk->stride) : full_row;
    const std::size_t offset = d.chunk->offset;
    if (stride < full_row || offset > d.maxsize || (d.maxsize - offset) / stride < height_ - 1 ||
        d.maxsize - offset - stride * (height_ - 1) < full_row) {
      LOG_DEBUG(kTarget, "buffer smaller than its picture, left out");
      return;
    }
    // The picture is the crop region when there is a sound one, else the whole buffer.
    std::uint32_t x0 = 0, y0 = 0, width = width_, height = height_;
    auto* crop = static_cast<const spa_meta_region*>(
        spa_buffer_find_meta_data(&buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)));
    if (crop && spa_meta_region_is_valid(crop) && crop->region.position.x >= 0 && crop->region.position.y >= 0 &&
        std::uint64_t(crop->region.position.x) + crop->region.size.width <= width_ &&
        std::uint64_t(crop->region.position.y) + crop->region.size.height <= height_) {
      x0 = std::uint32_t(crop->region.position.x);
      y0 = std::uint32_t(crop->region.position.y);
      width = crop->region.size.width;
      height = crop->region.size.height;
    }
    const std::size_t row = std::size_t{width} * 4;
    const auto* src = static_cast<const std::uint8_t*>(d.data) + offset + stride * y0 + std::size_t{x0} * 4;
    MutexLock lock(mutex_);
    pending_.width = width;
    pending_.height = height;
    pending_.layout = layout_;
    pending_.bytes.resize(row * height);
    if (stride == row) {
      std::memcpy(pending_.bytes.data(), src, row * height);
    } else {
      for (std::uint32_t y = 0; y < height; ++y) std::memcpy(pending_.bytes.data() + row * y, src + stride * y, row);
    }
    fresh_ = true;
    has_picture_ = true;
    fresh_or_gone_.notify_all();
  }

  // On the loop thread (or while it is held).
  void end(const char* why, int res, const char* message) {
    MutexLock lock(mutex_);
    if (gone_) return;
    gone_ = true;
    fresh_or_gone_.notify_all();
    LOG_INFO(kTarget, "stream of node {} ended: {} ({}{}{})", node_id_, why, message ? message : "",
             message && res ? ", " : "", res ? std::strerror(-res) : "");
  }

  const std::uint32_t node_id_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook core_listener_{};
  spa_hook registry_listener_{};
  spa_hook stream_listener_{};

  // The negotiated picture; loop thread only.
  Layout layout_ = Layout::Bgrx;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;

  Mutex mutex_;
  RawPicture pending_ TESSARON_GUARDED_BY(mutex_);
  bool fresh_ TESSARON_GUARDED_BY(mutex_) = false;
  bool has_picture_ TESSARON_GUARDED_BY(mutex_) = false;
  bool gone_ TESSARON_GUARDED_BY(mutex_) = false;
  std::condition_variable_any fresh_or_gone_;

  Mutex grab_mutex_;
  RawPicture converting_ TESSARON_GUARDED_BY(grab_mutex_);  // the newest picture a grab took
};

}  // namespace

Result<std::unique_ptr<FrameSource>> open_pipewire_source(int pipewire_fd, std::uint32_t node_id) {
  struct stat st {};
  if (pipewire_fd < 0 || ::fstat(pipewire_fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    if (pipewire_fd >= 0) ::close(pipewire_fd);
    return fail("Couldn't connect to the screen stream", "the PipeWire descriptor is no socket");
  }
  if (const auto& api = pipewire_api(); !api) {
    ::close(pipewire_fd);
    return fail(fmt::format("Couldn't start the screen stream ({})", api.error()));
  }
  auto source = std::make_unique<PipeWireSource>(node_id);
  if (Status started = source->start(pipewire_fd); !started) return started.failure();
  return std::unique_ptr<FrameSource>(std::move(source));
}

}  // namespace tessaron::capture
