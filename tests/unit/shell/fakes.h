#pragma once
// Recording fakes of the shell's interfaces. Every call that changes
// something is written to one shared log, so tests can check what the user
// would see and in which order.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "shell/event_proxy.h"
#include "shell/handler.h"
#include "shell/interfaces.h"
#include "shell/shell_state.h"

namespace tessaron::testing {

using Log = std::shared_ptr<std::vector<std::string>>;

inline std::string yes_no(bool b) { return b ? "true" : "false"; }

template <typename Base>
class FakeWindowOf : public Base {
 public:
  FakeWindowOf(Log log, std::string name, WindowId id) : log_(std::move(log)), name_(std::move(name)), id_(id) {}

  WindowId id() const override { return id_; }
  void set_title(const std::string& title) override {
    record("set_title(" + title + ")");
    title_ = title;
  }
  bool is_visible() const override { return visible; }
  void set_visible(bool v) override {
    record("set_visible(" + yes_no(v) + ")");
    visible = v;
  }
  bool is_minimized() const override { return minimized; }
  void set_minimized(bool v) override {
    record("set_minimized(" + yes_no(v) + ")");
    minimized = v;
  }
  bool is_maximized() const override { return maximized; }
  void set_maximized(bool v) override {
    record("set_maximized(" + yes_no(v) + ")");
    maximized = v;
  }
  bool is_fullscreen() const override { return fullscreen; }
  void set_fullscreen(bool v) override {
    record("set_fullscreen(" + yes_no(v) + ")");
    fullscreen = v;
  }
  bool is_focused() const override { return focused; }
  void set_focus() override { record("set_focus()"); }
  bool is_placed() const override { return placed; }
  double scale_factor() const override { return scale; }
  PhysicalRect inner_rect() const override { return inner; }
  PhysicalRect outer_rect() const override { return outer; }
  void set_inner_rect(const PhysicalRect& r) override {
    record("set_inner_rect()");
    inner = r;
  }
  std::optional<Monitor> current_monitor() const override { return std::nullopt; }
  std::optional<Monitor> primary_monitor() const override { return primary; }
  std::vector<Monitor> monitors() const override { return {}; }

  const std::string& title() const { return title_; }

  bool visible = true;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool focused = false;
  bool placed = true;
  double scale = 1.0;
  // Inner and outer start out equal, as for a window without a frame.
  PhysicalRect inner{{0, 0}, {1280, 800}};
  PhysicalRect outer{{0, 0}, {1280, 800}};
  std::optional<Monitor> primary;

 protected:
  // Puts the window's name in front, as in "main.set_focus()", so that calls on several windows
  // can be told apart in the shared log. It can be const because the log is reached through a
  // pointer.
  void record(const std::string& call) const { log_->push_back(name_ + "." + call); }
  Log log_;

 private:
  std::string name_;
  WindowId id_;
  std::string title_ = "Tessaron";
};

class FakeMainWindow final : public FakeWindowOf<MainWindow> {
 public:
  using FakeWindowOf::FakeWindowOf;
  void start_drag() override { record("start_drag()"); }
  void start_resize(ResizeEdge edge) override {
    record("start_resize(" + std::to_string(static_cast<int>(edge)) + ")");
  }
};

class FakeWebView final : public WebView {
 public:
  FakeWebView(Log log, std::string name) : log_(std::move(log)), name_(std::move(name)) {}
  Status load_url(const std::string& url) override {
    record("load_url(" + url + ")");
    return {};
  }
  void load_html(const std::string& html, const std::string& base) override {
    record("load_html(" + html + ", " + base + ")");
  }
  Status run_script(const std::string& script) override {
    record("run_script(" + script + ")");
    if (!reachable) return fail("the page is gone");
    return {};
  }
  void set_zoom(double f) override { record("set_zoom(" + fmt_double(f) + ")"); }
  void set_memory_low(bool low) override { record("set_memory_low(" + yes_no(low) + ")"); }
  void open_devtools() override { record("open_devtools()"); }

  // With %g trailing zeros are dropped: a zoom of 1.0 is logged as "1" and 1.25 as "1.25".
  static std::string fmt_double(double d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", d);
    return buf;
  }
  bool reachable = true;

 private:
  void record(const std::string& call) { log_->push_back(name_ + "." + call); }
  Log log_;
  std::string name_;
};

class FakeHelperWindow final : public FakeWindowOf<HelperWindow> {
 public:
  FakeHelperWindow(Log log, std::string name, WindowId id) : FakeWindowOf(log, name, id), view_(log, name + ".view") {}
  ~FakeHelperWindow() override { record("closed"); }
  WebView& web_view() override { return view_; }
  void start_drag() override { record("start_drag()"); }
  FakeWebView& view() { return view_; }

 private:
  FakeWebView view_;
};

// Opens FakeHelperWindows named by kind ("picker", "updater") with ids from
// 7 on, and keeps the specs it was asked for.
class FakeWindowFactory final : public WindowFactory {
 public:
  explicit FakeWindowFactory(Log log) : log_(std::move(log)) {}
  // The request is logged and its spec kept before error is looked at, so refused attempts can be
  // checked too. Any kind other than Updater is named "picker".
  Result<std::unique_ptr<HelperWindow>> open_helper_window(const HelperWindowSpec& spec, EventProxy) override {
    const std::string name = spec.kind == WindowKind::Updater ? "updater" : "picker";
    log_->push_back("open_helper_window(" + name + ")");
    specs.push_back(spec);
    if (error) return fail(*error);
    auto window = std::make_unique<FakeHelperWindow>(log_, name, next_id++);
    // The window reports the rectangle that was asked for as its inner one.
    window->inner = spec.rect;
    // The caller receives ownership, so this pointer is valid only while the caller keeps the
    // window open.
    last = window.get();
    return std::unique_ptr<HelperWindow>(std::move(window));
  }
  std::vector<HelperWindowSpec> specs;
  std::optional<std::string> error;
  WindowId next_id = 7;
  FakeHelperWindow* last = nullptr;  // the window opened last

 private:
  Log log_;
};

class FakeTray final : public Tray {
 public:
  explicit FakeTray(Log log) : log_(std::move(log)) {}
  ~FakeTray() override { log_->push_back("tray.removed"); }
  void menu_item_set_text_enabled(const std::string& text, bool enabled) override {
    log_->push_back("tray.menu_item_set_text_enabled(" + text + ", " + yes_no(enabled) + ")");
  }
  void set_tooltip(const std::string& text) override { log_->push_back("tray.set_tooltip(" + text + ")"); }
  void set_check_item(bool c) override { log_->push_back("tray.set_check_item(" + yes_no(c) + ")"); }
  void set_optional_check_item(bool c) override { log_->push_back("tray.set_optional_check_item(" + yes_no(c) + ")"); }
  bool host_present() const override { return host; }

  bool host = true;

 private:
  Log log_;
};

class FakeNotifier final : public Notifier {
 public:
  explicit FakeNotifier(Log log) : log_(std::move(log)) {}
  // The proxy is not used, so no event comes back from a notification shown here.
  void spawn_notification(const std::string& id, const std::string& title, const std::string& body,
                          EventProxy) override {
    log_->push_back("notify(" + id + " | " + title + " | " + body + ")");
  }

 private:
  Log log_;
};

// The system's screen-cast dialog: records what it is asked; the test posts its end.
class FakePortal final : public ScreenCastPortal {
 public:
  explicit FakePortal(std::shared_ptr<std::vector<std::string>> log) : log_(std::move(log)) {}
  void choose(std::uint64_t request, PortalSourceKind kind, bool cursor_embedded, EventProxy) override {
    log_->push_back("portal.choose(" + std::to_string(request) + ", " +
                    (kind == PortalSourceKind::Screen ? "screen" : "window") + (cursor_embedded ? ", cursor" : "") +
                    ")");
  }
  void discard(const std::string& source_id) override { log_->push_back("portal.discard(" + source_id + ")"); }

 private:
  std::shared_ptr<std::vector<std::string>> log_;
};

class FakeLoop final : public LoopControl {
 public:
  // Only the code is kept, and nothing goes to the log. An empty exit_code means the loop was not
  // asked to end.
  void exit(int code) override { exit_code = code; }
  std::optional<int> exit_code;
};

inline constexpr WindowId kMainId = 1;
// The id of the window made by Harness's open_updater_window hook, which doesn't go through
// FakeWindowFactory.
inline constexpr WindowId kUpdaterId = 8;
inline constexpr const char* kOrigin = "https://app.example.test";
inline constexpr std::uint16_t kStreamPort = 47001;

// The fake stream service's n-th ticket: 48 hexadecimal digits.
inline std::string ticket(std::size_t n) {
  // ticket(1) is 46 times 'a' followed by "01", and ticket(12) ends in "12", so the last digits
  // tell which share a ticket was given for.
  std::string t(48, 'a');
  t.replace(t.size() - 2, 2, (n < 10 ? "0" : "") + std::to_string(n % 100));
  return t;
}

// A ShellState wired to fakes, as the program's start-up would build it.
struct Harness {
  // Members are initialized in the order they are declared, so log has to stand before windows,
  // whose initializer uses it, and channel before state, which is built from its proxy.
  Log log = std::make_shared<std::vector<std::string>>();
  // There is no waker, and handle() doesn't use this queue. Events that the shell posts stay here
  // until a test takes them.
  EventChannel channel{nullptr};
  ShellState state{channel.proxy()};
  // The state owns the window and the view; these two pointers only give tests access to the
  // fakes' own fields.
  FakeMainWindow* window = nullptr;
  FakeWebView* view = nullptr;
  FakeLoop loop;

  // What the injected services saw and do.
  std::vector<Settings> saved;
  bool autostart = false;
  bool autostart_fails = false;
  std::optional<std::string> tray_error;
  int markers_cleared = 0;
  std::shared_ptr<FakeWindowFactory> windows = std::make_shared<FakeWindowFactory>(log);
  std::optional<std::string> capture_service_error;
  std::vector<capture::ShareRequest> shares;       // registered, in order
  std::shared_ptr<std::atomic<bool>> lister_open;  // the flag of the last lister started

  // What the update hooks saw and do.
  InstallKind install_kind = InstallKind::Installer;
  std::optional<std::string> install_error;
  std::optional<fs::path> installed_program = fs::path("/apps/Tessaron.AppImage");

  Harness() {
    auto w = std::make_unique<FakeMainWindow>(log, "main", kMainId);
    window = w.get();
    state.window = std::move(w);
    state.window_id = kMainId;
    auto v = std::make_unique<FakeWebView>(log, "view");
    view = v.get();
    state.webview = std::move(v);
    state.origin = kOrigin;
    state.settings.origin = kOrigin;
    state.start_url = std::string(kOrigin) + "/app";
    state.notifier = std::make_shared<FakeNotifier>(log);
    state.windows = windows;

    ShellServices& s = state.services;
    s.autostart_enabled = [this] { return autostart; };
    s.set_autostart = [this](bool on) -> Status {
      log->push_back("set_autostart(" + yes_no(on) + ")");
      if (autostart_fails) return fail("couldn't write the startup entry (disk full)");
      autostart = on;
      return {};
    };
    s.open_external = [this](const std::string& url) -> Status {
      log->push_back("open_external(" + url + ")");
      return {};
    };
    s.deep_link_url = [](std::string_view origin, std::string_view link) -> std::optional<std::string> {
      constexpr std::string_view prefix = "tessaron://channels/";
      if (!link.starts_with(prefix)) return std::nullopt;
      return std::string(origin) + "/channels/" + std::string(link.substr(prefix.size()));
    };
    s.save_settings = [this](const Settings& settings) {
      log->push_back("save_settings");
      saved.push_back(settings);
    };
    s.clear_running_marker = [this] {
      log->push_back("clear_running_marker");
      ++markers_cleared;
    };
    s.spawn_connectivity_check = [this](const std::string& origin, EventProxy) {
      log->push_back("connectivity_check(" + origin + ")");
    };
    s.offline_page = [](bool buttons, OfflineReason reason) {
      return std::string(reason == OfflineReason::PageFailed ? "<failed" : "<offline") + (buttons ? "+buttons>" : ">");
    };
    s.build_tray = [this](EventProxy, const std::string& version, bool keep,
                          bool autostart_checked) -> Result<std::unique_ptr<Tray>> {
      log->push_back("build_tray(" + version + ", " + yes_no(keep) + ", " + yes_no(autostart_checked) + ")");
      if (tray_error) return fail(*tray_error);
      return std::unique_ptr<Tray>(std::make_unique<FakeTray>(log));
    };
    s.start_capture_service = [this](const std::string& origin) -> Result<capture::CaptureService> {
      log->push_back("start_capture_service(" + origin + ")");
      if (capture_service_error) return fail(*capture_service_error);
      return capture::CaptureService{std::make_shared<capture::PendingShares>(), kStreamPort};
    };
    s.register_share = [this](const capture::CaptureService&, const capture::ShareRequest& request) {
      shares.push_back(request);
      return ticket(shares.size());
    };
    s.spawn_source_lister = [this](EventProxy, std::shared_ptr<std::atomic<bool>> open, std::uint64_t generation,
                                   bool screens) {
      log->push_back("spawn_source_lister(" + std::to_string(generation) + (screens ? "" : ", no screens") + ")");
      lister_open = std::move(open);
    };

    UpdateHooks& u = state.update_hooks;
    u.install_kind = [this] { return install_kind; };
    u.install = [this](InstallKind kind, const fs::path& staged) -> Result<std::optional<fs::path>> {
      log->push_back(std::string("install(") + (kind == InstallKind::Installer ? "installer" : "portable") + ", " +
                     staged.string() + ")");
      if (install_error) return fail(*install_error);
      return installed_program;
    };
    u.start_program = [this](const fs::path& program) -> Status {
      log->push_back("start_program(" + program.string() + ")");
      return {};
    };
    u.spawn_manual_check = [this](const std::string& origin, EventProxy, std::shared_ptr<UpdateBusyFlag>) {
      log->push_back("spawn_manual_check(" + origin + ")");
    };
    u.open_updater_window = [this](ShellState& st) {
      log->push_back("open_updater_window");
      if (!st.updater) st.updater = std::make_unique<FakeHelperWindow>(log, "updater", kUpdaterId);
    };
  }

  // Gives the state a tray without going through loop start.
  FakeTray* add_tray() {
    auto tray = std::make_unique<FakeTray>(log);
    FakeTray* raw = tray.get();
    state.tray = std::move(tray);
    return raw;
  }

  // The event is handled before this returns, so a test can look at the log and the state right
  // after it.
  void handle_loop(const LoopEvent& event) { handle_event(state, event, loop); }
  void handle(ShellEvent event) { handle_event(state, LoopEvent(std::move(event)), loop); }
  void window_event(WindowId id, WindowEventKind kind) { handle_loop(LoopEvent(WindowEvent{id, kind})); }

  // The calls logged since the last take.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    // Swapping the contents keeps the vector that the fakes point to; giving log a new vector
    // would leave them writing to the old one.
    out.swap(*log);
    return out;
  }
};

// The script that delivers `payload_json` on `channel`.
inline std::string page_call(const std::string& channel, const std::string& payload_json) {
  return "view.run_script(window.__tessaronDesktopReceive && window.__tessaronDesktopReceive(\"" + channel + "\", " +
         payload_json + "))";
}

}  // namespace tessaron::testing
