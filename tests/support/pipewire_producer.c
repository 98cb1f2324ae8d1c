/* A PipeWire video source with known pixels, for the portal stream tests:
 *
 *   pipewire_producer FORMAT WIDTH HEIGHT PAD OFFSET LEFT RIGHT [RATE [busy]]
 *
 * FORMAT is BGRx, BGRA, RGBx or RGBA. Each row is WIDTH pixels of LEFT in
 * its left half and RIGHT in the rest (RRGGBBAA in hex; an x format writes
 * 0 in place of alpha), then PAD bytes of 0x55; the picture starts OFFSET
 * bytes into its buffer (0x55 before it). It prints "node <id>" once its node
 * exists and sends RATE (30) pictures a second; "busy" paints blocks of
 * random colours over the halves before each picture, so no two are alike
 * (for benchmarks). Lines on standard input: "size W H"
 * renegotiates a new size, "still" stops sending, "go" sends again. It ends
 * at the end of its input. */
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The state shared by the callbacks, which get it as their data pointer. They run on the main
   loop's thread, as the stream doesn't ask for real-time processing, so no field needs a lock. */
struct producer {
  struct pw_main_loop *loop;
  struct pw_stream *stream;
  struct spa_hook listener;
  struct spa_source *timer;
  struct spa_source *input;
  uint32_t format;
  uint32_t width, height, pad, offset;
  uint8_t left[4], right[4];
  int alpha;
  int still;
  uint32_t rate;
  int busy;
  uint8_t *canvas; /* busy pictures, rows packed */
  uint32_t canvas_w, canvas_h;
  uint32_t seed;
  int announced;
  /* Input bytes collected until a newline; a command may arrive spread over several reads. */
  char line[256];
  size_t line_len;
};

/* Four bytes a pixel plus the padding: width 64 with pad 16 gives 272. */
static uint32_t stride_of(const struct producer *p) { return p->width * 4 + p->pad; }

/* Offers exactly one format, size and rate, with no choices, so a consumer can't negotiate other
   pixels. The result lies in the builder's buffer, which has to live until the pod has been handed
   to the stream. */
static const struct spa_pod *format_param(struct producer *p, struct spa_pod_builder *b) {
  return spa_pod_builder_add_object(
      b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(p->format),
      SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&SPA_RECTANGLE(p->width, p->height)), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_Fraction(&SPA_FRACTION(p->rate, 1)));
}

/* Puts a colour given as red, green, blue, alpha in the format's byte order. */
static void put_pixel(const struct producer *p, const uint8_t rgba[4], uint8_t *out) {
  const uint8_t a = p->alpha ? rgba[3] : 0;
  /* Red at full alpha, ff 00 00 ff, becomes 00 00 ff ff in BGRA and 00 00 ff 00 in BGRx. */
  if (p->format == SPA_VIDEO_FORMAT_BGRx || p->format == SPA_VIDEO_FORMAT_BGRA) {
    out[0] = rgba[2], out[1] = rgba[1], out[2] = rgba[0], out[3] = a;
  } else {
    out[0] = rgba[0], out[1] = rgba[1], out[2] = rgba[2], out[3] = a;
  }
}

static uint32_t next_random(struct producer *p) {
  /* A linear congruential step that wraps at 32 bits. The low byte is dropped because the low bits
     of such a generator repeat after short cycles; 24 bits remain, just enough for the three
     colour bytes in paint_busy(). */
  p->seed = p->seed * 1103515245u + 12345u;
  return p->seed >> 8;
}

/* Keeps a canvas of the current size and paints random blocks on it. */
static void paint_busy(struct producer *p) {
  /* A new size starts from zeroed pixels; otherwise the blocks of earlier pictures stay and new
     ones go on top. After a failed allocation the canvas stays null until the size changes again. */
  if (p->canvas_w != p->width || p->canvas_h != p->height) {
    free(p->canvas);
    p->canvas = calloc((size_t)p->width * p->height, 4);
    p->canvas_w = p->width, p->canvas_h = p->height;
  }
  if (!p->canvas) return;
  for (int i = 0; i < 100; ++i) {
    const uint32_t v = next_random(p);
    const uint8_t colour[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), 255};
    uint8_t pixel[4];
    put_pixel(p, colour, pixel);
    /* The added 1 keeps the divisor above zero for heights under 8. Height 48 gives a divisor of
       7, so sides run from 8 to 14. */
    const uint32_t side = 8 + next_random(p) % (p->height / 8 + 1);
    const uint32_t x0 = next_random(p) % p->width, y0 = next_random(p) % p->height;
    /* Blocks may start anywhere in the picture, so they are clipped at its right and bottom edges. */
    for (uint32_t y = y0; y < y0 + side && y < p->height; ++y)
      for (uint32_t x = x0; x < x0 + side && x < p->width; ++x)
        memcpy(p->canvas + ((size_t)y * p->width + x) * 4, pixel, 4);
  }
}

/* Fills one buffer for each trigger from on_timer(). Each buffer taken from the stream is queued
   again on every path, or the pool would run dry. */
static void on_process(void *data) {
  struct producer *p = data;
  struct pw_buffer *b = pw_stream_dequeue_buffer(p->stream);
  /* No buffer is free while the consumer holds them all; this picture is skipped. */
  if (!b) return;
  struct spa_data *d = &b->buffer->datas[0];
  const uint32_t stride = stride_of(p);
  /* With width 64, height 48, pad 16 and offset 32 this is 32 + 272 * 48 = 13088 bytes. */
  const uint32_t size = p->offset + stride * p->height;
  /* command() changes the size at once, while buffers negotiated for the old size may still come
     round; one too small is handed back unpainted. */
  if (!d->data || d->maxsize < size) {
    fprintf(stderr, "producer: buffer of %u bytes for %u\n", d->maxsize, size);
    pw_stream_queue_buffer(p->stream, b);
    return;
  }
  uint8_t *base = d->data;
  if (p->busy) {
    paint_busy(p);
    /* Only pixels are copied here; the bytes before the picture and the row padding are left as
       they were. */
    for (uint32_t y = 0; y < p->height && p->canvas; ++y)
      memcpy(base + p->offset + (size_t)stride * y, p->canvas + (size_t)y * p->width * 4, (size_t)p->width * 4);
  } else {
    /* Fills everything first, so the lead-in and the padding keep 0x55 once the pixels are
       written. A consumer that ignores offset or stride then picks up visibly wrong colours. */
    memset(base, 0x55, size);
    uint8_t left[4], right[4];
    put_pixel(p, p->left, left);
    put_pixel(p, p->right, right);
    for (uint32_t y = 0; y < p->height; ++y) {
      uint8_t *row = base + p->offset + (size_t)stride * y;
      /* An odd width gives the extra column to the right: width 5 has 2 left and 3 right pixels. */
      for (uint32_t x = 0; x < p->width; ++x) memcpy(row + x * 4, x < p->width / 2 ? left : right, 4);
    }
  }
  d->chunk->offset = p->offset;
  d->chunk->stride = (int32_t)stride;
  /* Counts from the offset on, so the lead-in bytes aren't part of it. */
  d->chunk->size = stride * p->height;
  d->chunk->flags = 0;
  pw_stream_queue_buffer(p->stream, b);
}

static void on_param_changed(void *data, uint32_t id, const struct spa_pod *param) {
  struct producer *p = data;
  /* A null format means that the old one was cleared, which needs no buffers. */
  if (id != SPA_PARAM_Format || !param) return;
  struct spa_video_info_raw info;
  /* Parsing only checks that the format is raw video; the sizes below come from the producer's own
     fields. */
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  uint8_t buffer[512];
  struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const uint32_t stride = stride_of(p);
  const struct spa_pod *params[1];
  /* Asks for 4 buffers, accepting 2 to 8, each one block large enough for the check in
     on_process(). The data type is a bit mask, here memfd alone, which can be shared with the
     consumer's process. */
  params[0] = spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
      SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(p->offset + stride * p->height),
      SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd));
  pw_stream_update_params(p->stream, params, 1);
}

static void on_state_changed(void *data, enum pw_stream_state old, enum pw_stream_state state, const char *error) {
  struct producer *p = data;
  (void)old;
  if (state == PW_STREAM_STATE_ERROR) fprintf(stderr, "producer: stream error: %s\n", error ? error : "");
  /* The node id is valid from the paused state on. The stream may enter these states many times,
     but the line is printed once: the fixture closes its end of the pipe after reading it. */
  if (!p->announced && (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING)) {
    p->announced = 1;
    printf("node %u\n", pw_stream_get_node_id(p->stream));
    /* Standard output is block-buffered on a pipe, so without the flush the reader would wait in
       vain for the line. */
    fflush(stdout);
  }
}

static const struct pw_stream_events stream_events = {
    PW_VERSION_STREAM_EVENTS,
    .state_changed = on_state_changed,
    .param_changed = on_param_changed,
    .process = on_process,
};

static void on_timer(void *data, uint64_t expirations) {
  struct producer *p = data;
  (void)expirations;
  /* The stream drives its graph, so this trigger is what leads to on_process(). The timer keeps
     running while still, and "go" takes effect at the next tick. */
  if (!p->still) pw_stream_trigger_process(p->stream);
}

static void command(struct producer *p, const char *line) {
  unsigned w, h;
  /* Zero sizes are refused, since paint_busy() divides by both; a line that matches no command is
     ignored. */
  if (sscanf(line, "size %u %u", &w, &h) == 2 && w > 0 && h > 0) {
    p->width = w;
    p->height = h;
    uint8_t buffer[512];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    /* Offering the new format starts a renegotiation, and on_param_changed() then asks for buffers
       of the new size. */
    const struct spa_pod *params[1] = {format_param(p, &b)};
    pw_stream_update_params(p->stream, params, 1);
  } else if (strcmp(line, "still") == 0) {
    p->still = 1;
  } else if (strcmp(line, "go") == 0) {
    p->still = 0;
  }
}

static void on_input(void *data, int fd, uint32_t mask) {
  struct producer *p = data;
  (void)mask;
  char chunk[128];
  const ssize_t n = read(fd, chunk, sizeof chunk);
  /* End of input or a read error leaves the main loop, and main() then cleans up. */
  if (n <= 0) {
    pw_main_loop_quit(p->loop);
    return;
  }
  for (ssize_t i = 0; i < n; ++i) {
    /* The buffer holds 255 characters and the terminator; a line that reaches this length is run
       as it stands. */
    if (chunk[i] == '\n' || p->line_len + 1 >= sizeof p->line) {
      p->line[p->line_len] = '\0';
      command(p, p->line);
      p->line_len = 0;
    } else {
      p->line[p->line_len++] = chunk[i];
    }
  }
}

static int parse_colour(const char *text, uint8_t out[4]) {
  char *end;
  const unsigned long v = strtoul(text, &end, 16);
  /* All eight digits are required, so a colour without its alpha, such as "ff0000", is refused. */
  if (strlen(text) != 8 || *end) return -1;
  /* Takes the highest byte first, with shifts 24, 16, 8 and 0: "ff800040" gives ff, 80, 00, 40. */
  for (int i = 0; i < 4; ++i) out[i] = (uint8_t)(v >> (24 - 8 * i));
  return 0;
}

int main(int argc, char *argv[]) {
  struct producer p = {0};
  if (argc < 8 || argc > 10) {
    fprintf(stderr, "usage: %s FORMAT WIDTH HEIGHT PAD OFFSET LEFT RIGHT [RATE [busy]]\n", argv[0]);
    return 2;
  }
  const char *names[] = {"BGRx", "BGRA", "RGBx", "RGBA"};
  const uint32_t formats[] = {SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx,
                              SPA_VIDEO_FORMAT_RGBA};
  /* The odd places in the list are the formats with alpha. An unknown name leaves the format at 0,
     which the check below refuses. */
  for (int i = 0; i < 4; ++i)
    if (strcmp(argv[1], names[i]) == 0) p.format = formats[i], p.alpha = (i % 2) == 1;
  p.width = (uint32_t)atoi(argv[2]);
  p.height = (uint32_t)atoi(argv[3]);
  p.pad = (uint32_t)atoi(argv[4]);
  p.offset = (uint32_t)atoi(argv[5]);
  p.rate = argc > 8 ? (uint32_t)atoi(argv[8]) : 30;
  p.busy = argc > 9 && strcmp(argv[9], "busy") == 0;
  /* A fixed seed makes busy pictures follow the same sequence in every run. */
  p.seed = 7;
  /* atoi gives 0 for text that isn't a number, so such a width, height or rate is caught here; for
     pad and offset 0 is a valid value. */
  if (!p.format || !p.rate || p.rate > 1000 || !p.width || !p.height || parse_colour(argv[6], p.left) || parse_colour(argv[7], p.right)) {
    fprintf(stderr, "producer: bad arguments\n");
    return 2;
  }

  pw_init(&argc, &argv);
  p.loop = pw_main_loop_new(NULL);
  struct pw_loop *loop = pw_main_loop_get_loop(p.loop);
  p.stream = pw_stream_new_simple(loop, "test-producer",
                                  pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                                    PW_KEY_MEDIA_CATEGORY, "Source", NULL),
                                  &stream_events, &p);
  uint8_t buffer[512];
  struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const struct spa_pod *params[1] = {format_param(&p, &b)};
  /* As driver the stream sets the pace itself through on_timer(), and mapped buffers give
     on_process() a data pointer to write to. */
  if (pw_stream_connect(p.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                        PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS, params,
                        1) < 0) {
    fprintf(stderr, "producer: couldn't connect\n");
    return 1;
  }
  p.timer = pw_loop_add_timer(loop, on_timer, &p);
  /* The first expiry is 1 ns because a zero value would disarm the timer. At 30 pictures a second
     the interval is 33333333 ns. */
  struct timespec first = {0, 1}, every = {0, 1000000000 / p.rate};
  pw_loop_update_timer(loop, p.timer, &first, &every, false);
  /* Hang-up is watched too, so a closed pipe wakes on_input() even with no data left to read. */
  p.input = pw_loop_add_io(loop, STDIN_FILENO, SPA_IO_IN | SPA_IO_HUP, false, on_input, &p);
  pw_main_loop_run(p.loop);
  /* The stream goes before the loop it runs on. */
  pw_stream_destroy(p.stream);
  pw_main_loop_destroy(p.loop);
  pw_deinit();
  free(p.canvas);
  return 0;
}
