/*
 * Carries a screen share from the page's request to its answer. A "capture:pick" opens the picker
 * window; its "ready" starts the source lister, and its "pick" ends in a camera, a stream ticket
 * or the system's dialog, whose end arrives later in handle_portal_share. state.picker and
 * state.portal_pick hold the request in progress, and while either is set a new one is refused as
 * busy. Generation and request numbers tie late lists and late dialog ends to their own opening,
 * so stale ones change nothing. The lister thread touches no ShellState and only posts events.
 */
#include "shell/picker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include "assets/assets.h"
#include "capture/frames.h"
#include "core/env.h"
#include "core/log.h"
#include "core/thread.h"
#include "core/utf8.h"
#include "shell/bridge.h"
#include "shell/geometry.h"
#include "shell/message_fields.h"

namespace tessaron {
namespace {

constexpr const char* kTarget = "tessaron_native";
constexpr std::uint32_t kThumbnailWidth = 320;
constexpr std::size_t kMaxDevices = 32;
// The picker's tiles for the system's dialog; never a source id of the lists.
constexpr std::string_view kPortalScreenTile = "system:screen";
// Both tile ids need the "system:" prefix: pick_answer refuses ids that start with it, so a tile
// can't pass for a listed source.
constexpr std::string_view kPortalWindowTile = "system:window";

// A missing field and a wrong type look the same to callers: "audio": 1 gives nullopt, and their
// default applies.
std::optional<bool> bool_field(const Json& object, const char* key) {
  const Json* value = message_field(object, key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

// A non-negative JSON integer (an unsigned one, as the reader types it).
std::optional<std::uint64_t> count_field(const Json& object, const char* key) {
  const Json* value = message_field(object, key);
  // A value such as -1 or 30.0 isn't typed as unsigned, so it counts as absent.
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

std::optional<std::uint32_t> clamped_field(const Json& object, const char* key, std::uint32_t lo, std::uint32_t hi) {
  auto value = count_field(object, key);
  if (!value) return std::nullopt;
  // Clamping happens in 64 bits, before the cast. The other way round, 4294967297 would wrap to 1
  // and come out as the lower bound instead of the upper.
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*value, lo, hi));
}

// Out-of-range numbers are pulled in, not refused: 100 becomes 360 and 5000 becomes 2160. Only an
// absent value leaves the default to the caller.
std::optional<std::uint32_t> share_height(const Json& object) { return clamped_field(object, "height", 360, 2160); }
std::optional<std::uint32_t> share_fps(const Json& object) { return clamped_field(object, "fps", 5, 60); }

// `margin` is the total for both edges. The smallest size wins over the room: with margin 48,
// largest 592 and smallest 320, 500 available gives 452, but 300 gives 320, more than is there.
std::uint32_t picker_side(std::uint32_t available, std::uint32_t margin, std::uint32_t largest,
                          std::uint32_t smallest) {
  // The test comes first because the subtraction is unsigned: 30 - 48 would wrap to a huge room
  // and yield the largest size.
  const std::uint32_t room = available < margin ? 0 : available - margin;
  return std::max(smallest, std::min(largest, room));
}

void answer(ShellState& state, const CaptureAnswer& a) {
  send_to_page(*state.webview, PageChannel::Capture, capture_answer_json(a));
}

// Ends the PickerWindow, so whatever is still needed from it must be copied out before this call.
void close_picker(ShellState& state) { state.picker.reset(); }

// The page shares through the web view's picker this time: its capture
// request, which comes next, is let through once.
void fall_back(ShellState& state) {
  // Noted before the answer goes out, so the allowance stands by the time the page reacts to it.
  state.capture_fallback->fell_back(state.clock->monotonic());
  answer(state, capture_answer::Fallback{});
}

capture::ShareRequest share_request(std::string source_id, std::uint32_t height, std::uint32_t fps, bool audio) {
  capture::ShareRequest request;
  request.source_id = std::move(source_id);
  request.max_height = height;
  // Widest 16:9 frame for the height, multiplied before dividing: 720 gives 1280 and 1080 gives
  // 1920. Dividing first would lose the fraction of 16 / 9 and give 720 for 720.
  request.max_width = height * 16 / 9;
  request.fps = fps;
  request.jpeg_quality = height <= 1080 ? 85 : 80;
  request.audio = audio;
  return request;
}

// A pick of a system tile that the picker showed: the system's dialog opens,
// and its end answers the page (handle_portal_share).
bool start_portal_pick(ShellState& state, const Json& pick, bool requested_audio, bool screen_tile, bool window_tile) {
  const std::string id = message_text(pick, "id").value_or("");
  const bool screen = id == kPortalScreenTile && screen_tile;
  const bool window = id == kPortalWindowTile && window_tile;
  // Nothing has changed yet at this point, so on false the caller can still put the same pick
  // through pick_answer.
  if ((!screen && !window) || !state.portal || !state.capture_service) return false;
  PortalPick waiting;
  // A fresh number for each dialog: if pick 1 is cancelled and pick 2 waits, the late end of 1
  // doesn't match and can't answer for 2.
  waiting.request = ++state.portal_requests;
  waiting.kind = screen ? "screen" : "window";
  waiting.name = screen ? "Screen" : "Window";
  waiting.height = share_height(pick).value_or(720);
  waiting.fps = share_fps(pick).value_or(30);
  // The system's window has no known process: its sound would be someone else's.
  waiting.audio = screen && requested_audio && bool_field(pick, "audio").value_or(false);
  // Stored before choose() so the pick is in place whenever the dialog's end arrives; from here on
  // handle_capture_pick answers "busy".
  state.portal_pick = waiting;
  state.portal->choose(waiting.request, screen ? PortalSourceKind::Screen : PortalSourceKind::Window,
                       state.portal_offer && state.portal_offer->cursor_embedded, state.proxy);
  return true;
}

CaptureAnswer pick_answer(ShellState& state, const Json& pick, bool requested_audio) {
  const std::uint32_t height = share_height(pick).value_or(720);
  const std::uint32_t fps = share_fps(pick).value_or(30);
  const std::string id = message_text(pick, "id").value_or("");
  const std::string kind = message_text(pick, "kind").value_or("");
  // Comes before the service check because a camera needs no stream: the answer only hands the id
  // back with the clamped height and rate.
  if (kind == "device") return capture_answer::Camera{id, fps, height};
  // The service is there: a picker opens only once it runs.
  if ((kind != "window" && kind != "screen") || !state.capture_service) return capture_answer::Refused{"unknown"};
  // A system tile that this picker didn't show names no source.
  if (id.starts_with("system:")) return capture_answer::Refused{"unknown"};

  // Sound needs both sides: the page's request must have asked for it and the pick must say
  // "audio": true.
  capture::ShareRequest request =
      share_request(id, height, fps, requested_audio && bool_field(pick, "audio").value_or(false));
  // An absent side takes the default; one beyond 32 bits is cut to the maximum instead of wrapping
  // to a small number.
  const auto source_side = [&](const char* key, std::uint32_t otherwise) {
    auto value = count_field(pick, key);
    if (!value) return otherwise;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(*value, std::numeric_limits<std::uint32_t>::max()));
  };
  // This size only goes into the answer. The request carries just the limits, so both must come
  // from the same height.
  const capture::FrameSize output = capture::fit_size(
      source_side("sourceWidth", 1280), source_side("sourceHeight", 720), request.max_width, request.max_height);
  // Read out now, since the next statement moves the request away.
  const bool audio = request.audio;
  capture::StreamTicket ticket = state.services.register_share(*state.capture_service, std::move(request));
  // Filled by position in the field order of capture_answer::Stream, where height comes early and
  // width last.
  return capture_answer::Stream{audio,
                                fps,
                                output.height,
                                kind,
                                message_text(pick, "name").value_or(""),
                                state.capture_service->port,
                                std::move(ticket),
                                output.width};
}

void save_prefs(ShellState& state, const Json& message) {
  Settings& s = state.settings;
  // A field missing from the message resets to its default here; the value saved earlier isn't
  // kept.
  s.share_height = share_height(message).value_or(720);
  s.share_fps = share_fps(message).value_or(30);
  s.share_audio = bool_field(message, "audio").value_or(false);
  // From now on picker_config starts from these saved values and ignores the quality in the page's
  // request.
  s.share_chosen = true;
  state.services.save_settings(s);
}

}  // namespace

bool own_picker_enabled() { return !env_flag_is_one("TESSARON_SYSTEM_PICKER"); }

PickerConfig picker_config(const Json& pick, const Settings& settings) {
  PickerConfig config;
  config.requested_audio = bool_field(pick, "audio").value_or(false);
  if (settings.share_chosen) {
    config.prefs = {settings.share_height, settings.share_fps, settings.share_audio};
  } else {
    const Json* quality = message_field(pick, "quality");
    const Json none = Json::object();
    // Without a "quality" an empty object stands in, and each field falls back by itself: {"fps":
    // 60} with a saved height of 1080 starts at 1080 and 60.
    const Json& q = quality != nullptr ? *quality : none;
    config.prefs.height = share_height(q).value_or(settings.share_height);
    config.prefs.fps = share_fps(q).value_or(settings.share_fps);
    config.prefs.audio = bool_field(q, "audio").value_or(settings.share_audio);
  }
  if (const Json* devices = message_field(pick, "devices"); devices != nullptr && devices->is_array()) {
    for (const Json& device : *devices) {
      // Checked before adding, so the 33rd entry ends the loop. Entries without a text id or label
      // still count, with empty strings.
      if (config.devices.size() == kMaxDevices) break;
      config.devices.push_back({utf8::truncate(message_text(device, "id").value_or(""), 200),
                                utf8::truncate(message_text(device, "label").value_or(""), 120)});
    }
  }
  return config;
}

Json picker_config_json(const PickerConfig& config) {
  Json devices = Json::array();
  for (const CaptureDevice& d : config.devices) devices.push_back(Json{{"id", d.id}, {"label", d.label}});
  Json json{
      {"audioSupported", config.audio_supported},
      {"devices", std::move(devices)},
      {"platform", config.platform},
      {"portal", config.portal ? Json{{"screen", config.portal->screen}, {"window", config.portal->window}} : Json()},
      {"prefs", Json{{"audio", config.prefs.audio}, {"fps", config.prefs.fps}, {"height", config.prefs.height}}},
      {"requestedAudio", config.requested_audio},
  };
  // X11 pickers get the object they always got.
  if (!config.portal) json.erase("portal");
  return json;
}

std::string picker_init_script(const PickerConfig& config) {
  // The JSON goes in as a JavaScript literal; its escaping keeps a quote in a camera's label from
  // ending the string.
  return "window.__TESSARON_PICKER = " + json_compact(picker_config_json(config)) + ";";
}

// At scale 1, a client area of 1000 x 700 at (100, 50) gives a picker of 732 x 592, offset by 134
// and 54, so at (234, 104).
PhysicalRect picker_window_rect(const PhysicalRect& main_client, double scale) {
  const std::uint32_t margin = physical_extent(48, scale);
  const std::uint32_t width =
      picker_side(main_client.size.width, margin, physical_extent(732, scale), physical_extent(360, scale));
  const std::uint32_t height =
      picker_side(main_client.size.height, margin, physical_extent(592, scale), physical_extent(320, scale));
  // Signed, because the picker can be larger than the window: a client area 300 wide with a picker
  // of 360 gives -30, an equal overhang on both sides.
  const auto offset = [](std::uint32_t outer, std::uint32_t inner) {
    return static_cast<std::int32_t>((static_cast<std::int64_t>(outer) - static_cast<std::int64_t>(inner)) / 2);
  };
  return PhysicalRect{{static_cast<std::int32_t>(main_client.position.x + offset(main_client.size.width, width)),
                       static_cast<std::int32_t>(main_client.position.y + offset(main_client.size.height, height))},
                      {width, height}};
}

Result<PickerWindow> open_picker_window(WindowFactory& windows, const Window& main, const PickerConfig& config,
                                        std::uint64_t generation, bool requested_audio, EventProxy proxy) {
  HelperWindowSpec spec;
  spec.kind = WindowKind::Picker;
  spec.title = "Screen Share";
  spec.rect = picker_window_rect(main.inner_rect(), main.scale_factor());
  spec.owned_by_main = true;
  spec.frameless = true;
  spec.html = std::string(required_asset("picker.html"));
  spec.base_url = "app://picker/";
  spec.init_script = picker_init_script(config);
  spec.background = 0x313338;
  auto window = windows.open_helper_window(spec, std::move(proxy));
  if (!window) return Error{window.error()};
  (*window)->set_focus();
  // The portal flags aren't set here; handle_capture_pick fills them in from the configuration
  // before it stores the picker.
  PickerWindow picker;
  picker.window = std::move(*window);
  picker.generation = generation;
  picker.requested_audio = requested_audio;
  return picker;
}

void source_lister_loop(const EventProxy& proxy, const std::atomic<bool>& open, std::uint64_t generation,
                        const SourceListJson& list, const std::function<void()>& pause) {
  // The first list comes without thumbnails, so the page shows tiles at once.
  for (bool first = true; open.load(); first = false) {
    std::string json = list(first ? std::nullopt : std::optional<std::uint32_t>(kThumbnailWidth));
    // Listing blocks, and the picker may have closed meanwhile; such a list isn't posted.
    if (!open.load()) return;
    // A true result means the post failed, so no later list would arrive either and the loop ends.
    if (proxy.post(ShellEvent{ev::CaptureSources{generation, std::move(json)}})) return;
    // No pause after the first list: the one with thumbnails follows at once.
    if (first) continue;
    // With pauses of 100 ms this makes about 4 seconds between lists, split up so that a closed
    // picker ends the thread within about one pause.
    for (int i = 0; i < 40; ++i) {
      if (!open.load()) return;
      pause();
    }
  }
}

// The thread is detached and can outlive the picker, so its closure owns everything the loop
// borrows by reference, including a share of the `open` flag.
void spawn_source_lister(EventProxy proxy, std::shared_ptr<std::atomic<bool>> open, std::uint64_t generation,
                         SourceListJson list) {
  // Without the thread the page stays on its loading tiles until the person closes it.
  (void)spawn_detached("capture-sources",
                       [proxy = std::move(proxy), open = std::move(open), generation, list = std::move(list)] {
                         source_lister_loop(proxy, *open, generation, list,
                                            [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
                       });
}

Json capture_answer_json(const CaptureAnswer& a) {
  // The only answer without an "ok" key.
  if (std::holds_alternative<capture_answer::Fallback>(a)) return Json{{"fallback", true}};
  if (auto* r = std::get_if<capture_answer::Refused>(&a)) return Json{{"ok", false}, {"reason", r->reason}};
  if (auto* c = std::get_if<capture_answer::Camera>(&a))
    return Json{{"device", c->device}, {"fps", c->fps}, {"height", c->height}, {"ok", true}};
  // The other three alternatives have returned above. A new one added to CaptureAnswer needs its
  // own branch, or std::get throws here.
  const auto& s = std::get<capture_answer::Stream>(a);
  return Json{{"audio", s.audio}, {"fps", s.fps},   {"height", s.height}, {"kind", s.kind},  {"name", s.name},
              {"ok", true},       {"port", s.port}, {"ticket", s.ticket}, {"width", s.width}};
}

void handle_capture_pick(ShellState& state, const Json& body) {
  if (state.picker || state.portal_pick) {
    answer(state, capture_answer::Refused{"busy"});
    return;
  }
  // Tested before the service starts, so a session that uses the web view's picker never starts it
  // from here.
  if (!own_picker_enabled()) {
    fall_back(state);
    return;
  }
  if (!state.capture_service) {
    auto service = state.services.start_capture_service(state.origin);
    if (!service) {
      LOG_WARN(kTarget, "screen share service: {}", service.error());
      fall_back(state);
      return;
    }
    // Kept for later picks, even if the picker window then fails to open.
    state.capture_service = std::move(*service);
  }
  PickerConfig config = picker_config(body, state.settings);
  if (state.portal && state.portal_offer && (state.portal_offer->screens || state.portal_offer->windows))
    config.portal = PortalTiles{state.portal_offer->screens, state.portal_offer->windows};
  // Counted up even when the opening fails; a skipped number does no harm, as lists are only
  // compared for equality.
  const std::uint64_t generation = ++state.picker_generation;
  const bool requested_audio = bool_field(body, "audio").value_or(false);
  Result<PickerWindow> picker = state.windows ? open_picker_window(*state.windows, *state.window, config, generation,
                                                                   requested_audio, state.proxy)
                                              : Result<PickerWindow>(fail("no window shell"));
  if (!picker) {
    LOG_WARN(kTarget, "the screen share picker didn't open: {}", picker.error());
    fall_back(state);
    return;
  }
  // Remembered so that a later pick of a system tile is accepted only if this picker offered it.
  picker->portal_screen = config.portal && config.portal->screen;
  picker->portal_window = config.portal && config.portal->window;
  state.picker = std::move(*picker);
}

void handle_capture_cancel(ShellState& state) {
  if (state.portal_pick) {
    // The dialog's late end finds no share waiting and discards its source.
    state.portal_pick.reset();
    answer(state, capture_answer::Refused{"cancelled"});
    return;
  }
  // Covers a cancel that arrives after the share was already answered: the page gets no second
  // answer.
  if (!state.picker) return;
  close_picker(state);
  state.window->set_focus();
  answer(state, capture_answer::Refused{"cancelled"});
}

// Sets the same allowance as fall_back but sends no answer.
void handle_capture_failed(ShellState& state, const Json& body) {
  LOG_WARN(kTarget, "screen share through the app failed: {}",
           utf8::truncate(message_text(body, "reason").value_or(""), 200));
  // The page has gone on to the web view's picker.
  state.capture_fallback->fell_back(state.clock->monotonic());
}

void handle_picker_message(ShellState& state, const std::string& text) {
  std::optional<Json> message = json_parse(text);
  // Also drops a second "pick" sent before the window was gone, so one picker gives at most one
  // answer.
  if (!message || !state.picker) return;
  const std::string type = message_text(*message, "type").value_or("");
  if (type == "ready") {
    // The lister gets this picker's own flag and generation, which tie its lists to this opening.
    state.services.spawn_source_lister(state.proxy, state.picker->open, state.picker->generation,
                                       !state.picker->portal_screen);
  } else if (type == "prefs") {
    save_prefs(state, *message);
  } else if (type == "pick") {
    // Copied out first, because close_picker destroys the object that holds them.
    const bool requested_audio = state.picker->requested_audio;
    const bool screen_tile = state.picker->portal_screen;
    const bool window_tile = state.picker->portal_window;
    close_picker(state);
    state.window->set_focus();
    // No answer yet: state.portal_pick now holds the request until the dialog ends or the page
    // cancels.
    if (start_portal_pick(state, *message, requested_audio, screen_tile, window_tile)) return;
    answer(state, pick_answer(state, *message, requested_audio));
  } else {
    // Any other type, or none at all, counts as a cancel.
    close_picker(state);
    state.window->set_focus();
    answer(state, capture_answer::Refused{"cancelled"});
  }
}

void handle_capture_sources(ShellState& state, const ev::CaptureSources& sources) {
  // A lister from an earlier picker may still post after the next one opened; its older generation
  // keeps that list out of the new page.
  if (!state.picker || !state.picker->window || state.picker->generation != sources.generation) return;
  (void)state.picker->window->web_view().run_script("window.__pickerSources && window.__pickerSources(" + sources.json +
                                                    ")");
}

void handle_portal_offer(ShellState& state, const ev::PortalOffer& offer) {
  LOG_INFO(kTarget, "screen-cast portal version {}: screens {}, windows {}", offer.version,
           offer.screens ? "yes" : "no", offer.windows ? "yes" : "no");
  // A picker already open keeps the tiles it was given at its opening.
  state.portal_offer = offer;
}

void handle_portal_share(ShellState& state, const ev::PortalShare& share) {
  if (!state.portal_pick || state.portal_pick->request != share.request || !state.capture_service) {
    // No share will use this source, so it is handed back to the portal.
    if (share.source_id && state.portal) state.portal->discard(*share.source_id);
    return;
  }
  // Copied before the reset, which also lets the page start a new pick.
  const PortalPick pick = *state.portal_pick;
  state.portal_pick.reset();
  // A cancel and a failure get the same answer; only a failure leaves a line in the log.
  if (!share.source_id) {
    if (!share.error.empty()) LOG_WARN(kTarget, "the system's screen-share dialog: {}", share.error);
    answer(state, capture_answer::Refused{"cancelled"});
    return;
  }
  capture::ShareRequest request = share_request(*share.source_id, pick.height, pick.fps, pick.audio);
  // A side of 0 counts as unknown and is replaced by itself, with 1280 for the width or 720 for
  // the height.
  const capture::FrameSize output =
      capture::fit_size(share.width != 0 ? share.width : 1280, share.height != 0 ? share.height : 720,
                        request.max_width, request.max_height);
  capture::StreamTicket ticket = state.services.register_share(*state.capture_service, request);
  answer(state, capture_answer::Stream{pick.audio, pick.fps, output.height, pick.kind, pick.name,
                                       state.capture_service->port, std::move(ticket), output.width});
}

// Unlike handle_capture_cancel, this doesn't focus the main window.
void handle_picker_close_request(ShellState& state) {
  if (!state.picker) return;
  close_picker(state);
  answer(state, capture_answer::Refused{"cancelled"});
}

void follow_main_window(ShellState& state) {
  if (!state.picker || !state.picker->window) return;
  // Worked out afresh from the current area and scale, so a change of scale resizes the picker
  // too.
  state.picker->window->set_inner_rect(picker_window_rect(state.window->inner_rect(), state.window->scale_factor()));
}

}  // namespace tessaron
