// The floor that the start-up bench compares the program against: nothing
// but one web view on a persistent profile, loading one page.
// Usage: bare_engine <profile folder> <url>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

namespace {
int g_quit_pipe[2] = {-1, -1};
void on_term(int) { (void)!::write(g_quit_pipe[1], "q", 1); }
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bare_engine <profile folder> <url>\n");
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  const QUrl url(QString::fromLocal8Bit(argv[2]));
  int qt_argc = 1;
  QApplication app(qt_argc, argv);
  // A clean end on SIGTERM, as the program has, so that the warm run finds
  // what a closed engine leaves behind.
  if (::pipe2(g_quit_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  QSocketNotifier notifier(g_quit_pipe[0], QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
  std::signal(SIGTERM, on_term);

  QWebEngineProfile profile(QStringLiteral("bare"));
  profile.setPersistentStoragePath(folder);
  profile.setCachePath(folder + QStringLiteral("/cache"));
  QWebEngineView view;
  auto* page = new QWebEnginePage(&profile, &view);
  view.setPage(page);
  view.resize(1280, 800);
  view.load(url);
  view.show();
  const int code = app.exec();
  // The page before its profile.
  view.setPage(nullptr);
  delete page;
  return code;
}
