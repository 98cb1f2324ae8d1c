#include "shell/qt/shell_main.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QSessionManager>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include "capture/service.h"
#include "capture/sources.h"
#include "core/autostart.h"
#include "core/crash.h"
#include "core/env.h"
#include "core/links.h"
#include "core/log.h"
#include "core/origin.h"
#include "core/panic.h"
#include "core/settings.h"
#include "core/startup.h"
#include "core/thread.h"
#include "core/update/install.h"
#include "core/version.h"
#include "shell/bridge.h"
#include "shell/connectivity.h"
#include "shell/engine_flags.h"
#include "shell/game_events.h"
#include "shell/handler.h"
#include "shell/instance_lock.h"
#include "shell/open_external.h"
#include "shell/picker.h"
#include "shell/qt/desktop_services.h"
#include "shell/qt/page_ipc.h"
#include "shell/qt/qt_helper_window.h"
#include "shell/qt/qt_loop.h"
#include "shell/qt/qt_support.h"
#include "shell/qt/qt_web_view.h"
#include "shell/qt/qt_window.h"
#include "shell/qt/screencast_portal.h"
#include "shell/rich_presence.h"
#include "shell/updater_window.h"
#include "shell/updates.h"
#include "shell/window_state.h"

namespace tessaron::qt {
namespace {

constexpr const char* kTarget = "tessaron_native";
// The status with which every failed start ends, panics included.
constexpr int kStartupFailureStatus = 70;
constexpr std::chrono::milliseconds kBeginAtTheLatest{2000};

std::string initial_url(const std::string& origin, const std::vector<std::string>& args) {
  for (const std::string& arg : args)
    if (auto url = deep_link_target(arg, origin)) return *url;
  return origin + "/app";
}

// Size and position before the window exists, so that no saved size ever
// reaches the window system unbounded.
void place_widget(QWidget* widget, const Settings& settings) {
  const WindowPlacement placement = place_main_window(settings.window, qt::screen_areas());
  widget->setMinimumSize(kMainWindowMinWidth, kMainWindowMinHeight);
  widget->resize(placement.width, placement.height);
  if (placement.position) widget->move(placement.position->first, placement.position->second);
}

// Everything after the core: the event loop, the instance server, the
// main window with its web view, the services and the shell state; then
// the loop. Returns the loop's exit code.
int run_shell(CoreStartup& core, const std::vector<std::string>& args, const std::string& program, bool restarted) {
  Settings& settings = core.settings;
  const std::string origin = settings.origin;
  const bool hidden = has_hidden_flag(args) || settings.start_minimized;
  const std::string first_url = initial_url(origin, args);

  // The event loop and its proxy.
  qt::route_qt_messages();
  if (const Status display = qt::check_display(); !display) TESSARON_PANIC("the window: " + display.error());
  qt::register_app_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  std::string program_arg = program;
  std::string engine_marker = "--webEngineArgs";
  std::string browser(kBrowserArguments);
  int qt_argc = 3;
  char* qt_argv[] = {program_arg.data(), engine_marker.data(), browser.data(), nullptr};
  QApplication app(qt_argc, qt_argv);
  // The window's WM_CLASS is (program file name, "Tessaron"); the desktop
  // entry is named after the program file too, so sessions that match
  // windows by entry name (Wayland's app id) find it.
  QApplication::setApplicationName(QStringLiteral("Tessaron"));
  QGuiApplication::setDesktopFileName(QString::fromStdString(std::filesystem::path(program).filename().string()));
  QApplication::setQuitOnLastWindowClosed(false);

  auto* loop = new qt::ShellLoop();
  qt::quit_on_session_signals(loop, loop->proxy());
  QObject::connect(&app, &QGuiApplication::commitDataRequest, loop, [proxy = loop->proxy()](QSessionManager&) {
    (void)proxy.post(ShellEvent{ev::Tray{TrayAction::Quit}});
  });

  // The instance server; a restarted process waits for the old one to let go.
  const int attempts = restarted ? 20 : 1;
  for (int i = 0; i < attempts; ++i) {
    if (start_instance_server(loop->proxy())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  // The web engine's context before the window: its start goes on in the
  // engine's own threads and processes while this one makes the window.
  qt::set_fatal_context("the web view");
  auto* profile = new QWebEngineProfile(QStringLiteral("webview"), &app);
  const QString data_dir = QString::fromStdString((core.config_dir / "webview").string());
  profile->setPersistentStoragePath(data_dir);
  profile->setCachePath(data_dir + QStringLiteral("/cache"));
  qt::set_fatal_context(nullptr);

  // Main window: the system frame only when the native title bar is chosen;
  // otherwise the page draws the bar and asks for moves and resizes.
  const bool native_title_bar = settings.native_title_bar;
  auto* widget = new qt::ShellWidget(nullptr, native_title_bar ? Qt::Window : (Qt::Window | Qt::FramelessWindowHint));
  widget->setWindowTitle(QStringLiteral("Tessaron"));
  place_widget(widget, settings);
  if (settings.maximized) widget->maximize_when_mapped();
  if (native_title_bar) widget->fit_frame_when_mapped();
  qt::keep_on_monitors(widget, kMainWindowMinWidth, kMainWindowMinHeight);
  widget->winId();
  if (widget->windowHandle() == nullptr) TESSARON_PANIC("the window: the window system didn't create it");
  auto window = std::make_unique<qt::QtMainWindow>(widget);

  // The main web view.
  qt::set_fatal_context("the web view");
  const bool devtools = env_flag_is_one("TESSARON_DEVTOOLS");
  auto* view = new qt::ShellWebView(widget, devtools);
  auto* page = new qt::MainPage(profile, view, origin, loop->proxy());
  page->setBackgroundColor(QColor(0x31, 0x33, 0x38));
  qt::PageIpc::install(page, [proxy = loop->proxy()](const QString& text, const QString& sender) {
    (void)proxy.post(ShellEvent{ev::PageMessage{sender.toStdString(), text.toStdString()}});
  });
  qt::add_document_script(page, QStringLiteral("tessaron-bridge"),
                          QString::fromStdString(bridge_script(origin, native_title_bar, settings.noise_suppression)),
                          false);
  qt::install_download_handler(profile, page, widget, origin);
  view->setPage(page);
  auto* layout = new QVBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view);
  auto web_view = std::make_unique<qt::QtWebView>(view, devtools);
  // The engine's start put its own handlers on the fatal signals; a crash
  // must still leave our line in last-crash.txt.
  reinstall_crash_filter();

  const Status loaded = web_view->load_url(first_url);
  if (!loaded) LOG_ERROR(kTarget, "couldn't load {}: {}", first_url, loaded.error());
  if (std::abs(settings.zoom - 1.0) > 0.01) web_view->set_zoom(settings.zoom);

  // The services, in this order; started below.
  auto update_busy = std::make_shared<UpdateBusyFlag>(false);
  const bool check_updates = settings.check_updates && origin == builtin_origin();
  auto start_services = [proxy = loop->proxy(), origin, update_busy, check_updates, shown = !hidden] {
    spawn_connectivity_check(origin, proxy);
    if (auto rpc = start_rich_presence(proxy)) LOG_INFO(kTarget, "Rich Presence on {}", *rpc);
    else LOG_WARN(kTarget, "Rich Presence is off: {}", rpc.error());
    // The games loader fetches the list and then starts the game scan.
    spawn_games_loader(proxy, origin);
    // The update checks, shared with the handler through one busy flag.
    if (check_updates) spawn_update_thread(origin, proxy, update_busy, shown);
  };

  // Shell state and loop.
  ShellState state(loop->proxy());
  state.start_url = first_url;
  state.origin = origin;
  state.titlebar = native_title_bar ? TitleBarMode::Native : TitleBarMode::Overlay;
  state.started_hidden = hidden;
  state.restarted = restarted;
  state.window_id = window->id();
  state.reports = core.reporter;
  state.capture_fallback = page->capture_fallback();
  state.services.open_external = [](const std::string& url) { return open_external(url); };
  state.services.deep_link_url = [](std::string_view o, std::string_view link) { return deep_link_target(link, o); };
  state.services.save_settings = [](const Settings& s) { save_settings(s); };
  state.update_busy = update_busy;
  state.services.autostart_enabled = [] { return autostart_enabled(); };
  state.services.set_autostart = [](bool on) { return set_autostart(on); };
  // A debug run wrote no marker; the one there may be another run's.
  state.services.clear_running_marker = [reporter = core.reporter, debug = core.debug] {
    if (!debug) clear_running_marker(*reporter);
  };
  // The tray, offline page and connectivity check (the notifications come
  // with the loop, below).
  install_desktop_services(state);
  state.windows = std::make_shared<qt::QtWindowFactory>(profile, widget, loop);
  // Screen sharing: the stream service (X11 pictures, PulseAudio sound) and
  // the picker's screen and window lists.
  state.services.start_capture_service = [](const std::string& allowed_origin) {
    return capture::start_capture_service(allowed_origin);
  };
  state.services.register_share = [](const capture::CaptureService& service, const capture::ShareRequest& request) {
    return capture::register_share(service, request);
  };
  state.services.spawn_source_lister = [](EventProxy proxy, std::shared_ptr<std::atomic<bool>> open,
                                          std::uint64_t generation, bool screens) {
    spawn_source_lister(std::move(proxy), std::move(open), generation, [screens](std::optional<std::uint32_t> width) {
      std::vector<capture::CaptureSource> list = capture::list_capture_sources(width);
      // XWayland's root shows no Wayland window: the portal's tile stands for the screens.
      if (!screens)
        std::erase_if(list, [](const capture::CaptureSource& s) { return s.kind == capture::SourceKind::Screen; });
      return capture::capture_sources_to_json(list);
    });
  };
  // On a Wayland session X11 sees only XWayland's programs: the desktop's
  // portal offers the rest through its own chooser.
  if (qt::wayland_session()) {
    auto portal = std::make_shared<qt::DbusScreenCastPortal>(QDBusConnection::sessionBus(), qt::capture_portal_sink());
    portal->detect(loop->proxy());
    state.portal = std::move(portal);
  }
  // Updates: the real install, restart, manual check and window.
  state.update_hooks.install_kind = [] { return detect_install_kind(); };
  state.update_hooks.install = [](InstallKind kind, const fs::path& staged) { return install_update(kind, staged); };
  state.update_hooks.start_program = [](const fs::path& installed) { return start_updated_program(installed); };
  state.update_hooks.spawn_manual_check = [](const std::string& o, EventProxy proxy,
                                             std::shared_ptr<UpdateBusyFlag> busy) {
    spawn_manual_update_check(o, std::move(proxy), std::move(busy));
  };
  state.update_hooks.open_updater_window = [](ShellState& s) { open_updater_window(s); };
  if (Status wired = check_shell_wiring(state); !wired) TESSARON_PANIC(wired.error());
  state.settings = std::move(settings);
  state.webview = std::move(web_view);
  state.window = std::move(window);
  const WindowId main_id = state.window_id;
  widget->set_listener([loop, main_id](WindowEventKind kind) { loop->window_event(WindowEvent{main_id, kind}); });
  if (!hidden) widget->show();
  // The icon's first decoding loads the toolkit's image plugins (about
  // 3 ms): on the loop's first turn, while the engine starts the page's
  // process and its network, rather than before the window.
  QTimer::singleShot(0, widget, [widget] {
    if (auto icon = qt::window_icon()) widget->setWindowIcon(*icon);
  });

  // From here on a fatal message is not about start-up.
  qt::set_fatal_context(nullptr);
  // Named only now: threads inherit the name of the thread that makes
  // them, and the toolkit and the engine have made theirs by here.
  set_current_thread_name("main");
  // The page first: the loop (which builds the tray), the notifications'
  // bus and the services start once the page has loaded, so that nothing
  // of ours competes with the engine for this thread while it asks for the
  // page and commits it, nor with the page's first scripts. (The HTTP
  // client's libraries that the services open and the threads they start
  // held the page's request up by 10-80 ms.) Whatever is posted before
  // waits in the channel.
  auto begun = std::make_shared<bool>(false);
  auto begin = [&state, loop, profile, start_services, begun] {
    if (*begun) return;
    *begun = true;
    qt::connect_notifications(state, profile);
    loop->run(&state);
    // The services on a turn of their own, after the tray's.
    QTimer::singleShot(0, loop, start_services);
  };
  if (loaded) {
    QObject::connect(
        page, &QWebEnginePage::loadFinished, loop, [begin] { QTimer::singleShot(0, begin); }, Qt::SingleShotConnection);
    // A load that never starts, or takes long, doesn't hold them back.
    QTimer::singleShot(kBeginAtTheLatest, loop, begin);
  } else {
    begin();
  }
  return app.exec();
}

}  // namespace

int shell_main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const std::string program = argc > 0 ? argv[0] : "tessaron";

  // Single instance: a running one takes the request and we end quietly,
  // before any file is touched.
  const bool restarted = env_present("TESSARON_RESTARTED");
  if (!restarted && signal_running_instance(args)) return 0;

  // The environment Qt reads, set while this is the only thread: setenv
  // races every getenv on other threads.
  ::setenv("QT_QPA_PLATFORM", "xcb", 0);
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  // The one browser switch; the program's command line never reaches the
  // engine. With QTWEBENGINE_CHROMIUM_FLAGS set the engine reads only that
  // variable, so the switch goes into it.
  if (const char* flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS"))
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", merge_engine_flags(flags).c_str(), 1);

  // Before anything reads or writes them. No report: it would be kept in
  // one of these folders.
  if (const Status dirs = check_data_dirs(config_dir(), cache_dir()); !dirs) {
    std::fprintf(stderr, "%s\n", dirs.error().c_str());
    return kStartupFailureStatus;
  }
  CoreStartup core = start_core();
  const int code = run_ui_guarded([&] { return run_shell(core, args, program, restarted); });
  if (log::Logger* l = log::logger()) l->flush();
  // Detached service threads may still run; no static destructor may race them.
  std::_Exit(code);
}

}  // namespace tessaron::qt
