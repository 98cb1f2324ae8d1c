/*
 * Preloaded into the wlroots screen-cast portal backend (0.7) under a
 * software-rendered compositor. That backend starts a cast only once the
 * compositor's screencopy frame has announced a dmabuf format, which a
 * pixman compositor never does, so every Start fails. When a frame's
 * buffer_done comes without that announcement, this announces the shm
 * buffer's own format and size in its place. The compositor offers no
 * dmabuf protocol, so the backend still hands PipeWire shared memory only.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <string.h>

struct wl_proxy;
const char *wl_proxy_get_class(struct wl_proxy *proxy);

/* The zwlr_screencopy_frame_v1 listener, version 3, member for member. */
struct frame_listener {
	void (*buffer)(void *data, struct wl_proxy *frame, uint32_t format, uint32_t width, uint32_t height,
		uint32_t stride);
	void (*flags)(void *data, struct wl_proxy *frame, uint32_t flags);
	void (*ready)(void *data, struct wl_proxy *frame, uint32_t sec_hi, uint32_t sec_lo, uint32_t nsec);
	void (*failed)(void *data, struct wl_proxy *frame);
	void (*damage)(void *data, struct wl_proxy *frame, uint32_t x, uint32_t y, uint32_t width, uint32_t height);
	void (*linux_dmabuf)(void *data, struct wl_proxy *frame, uint32_t format, uint32_t width, uint32_t height);
	void (*buffer_done)(void *data, struct wl_proxy *frame);
};

static const struct frame_listener *backend;
static struct frame_listener ours;
static struct wl_proxy *frame_seen;
static uint32_t shm_format, shm_width, shm_height;
static int dmabuf_seen;

static void on_buffer(void *data, struct wl_proxy *frame, uint32_t format, uint32_t width, uint32_t height,
		uint32_t stride) {
	frame_seen = frame;
	/* wl_shm names its two basic formats 0 and 1; the rest are DRM fourccs. */
	shm_format = format == 0 ? 0x34325241 /* AR24 */ : format == 1 ? 0x34325258 /* XR24 */ : format;
	shm_width = width;
	shm_height = height;
	dmabuf_seen = 0;
	backend->buffer(data, frame, format, width, height, stride);
}

static void on_linux_dmabuf(void *data, struct wl_proxy *frame, uint32_t format, uint32_t width, uint32_t height) {
	dmabuf_seen = 1;
	backend->linux_dmabuf(data, frame, format, width, height);
}

static void on_buffer_done(void *data, struct wl_proxy *frame) {
	if (!dmabuf_seen && frame == frame_seen && backend->linux_dmabuf)
		backend->linux_dmabuf(data, frame, shm_format, shm_width, shm_height);
	backend->buffer_done(data, frame);
}

int wl_proxy_add_listener(struct wl_proxy *proxy, void (**implementation)(void), void *data) {
	static int (*next)(struct wl_proxy *, void (**)(void), void *);
	if (!next) next = (int (*)(struct wl_proxy *, void (**)(void), void *))dlsym(RTLD_NEXT, "wl_proxy_add_listener");
	const char *name = wl_proxy_get_class(proxy);
	if (name && strcmp(name, "zwlr_screencopy_frame_v1") == 0) {
		const struct frame_listener *given = (const struct frame_listener *)(void *)implementation;
		if (given != backend) {
			backend = given;
			ours = *given;
			ours.buffer = on_buffer;
			ours.linux_dmabuf = on_linux_dmabuf;
			ours.buffer_done = on_buffer_done;
		}
		implementation = (void (**)(void))(void *)&ours;
	}
	return next(proxy, implementation, data);
}
