#include "shell/qt/qt_loop.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace tessaron::qt {
namespace {

// Any thread: a queued call of dispatch() on the UI thread.
class QueuedWaker final : public Waker {
 public:
  explicit QueuedWaker(QObject* target) : target_(target) {}
  void wake() override { QMetaObject::invokeMethod(target_, "dispatch", Qt::QueuedConnection); }

 private:
  QObject* target_;  // lives until the process ends
};

}  // namespace

ShellLoop::ShellLoop() : channel_(std::make_shared<EventChannel>(std::make_shared<QueuedWaker>(this))) {}

ShellLoop::~ShellLoop() { channel_->close(); }

void ShellLoop::run(ShellState* state) {
  state_ = state;
  handle(LoopStarted{});
  schedule();
}

void ShellLoop::window_event(WindowEvent event) {
  if (ended_) return;
  window_events_.push_back(event);
  // Window events may arrive from inside a handler call (a window that
  // resizes as it is shown); they wait for the next turn.
  schedule();
}

void ShellLoop::exit(int code) {
  exiting_ = true;
  exit_code_ = code;
}

void ShellLoop::schedule() {
  if (scheduled_) return;
  scheduled_ = true;
  QMetaObject::invokeMethod(this, "dispatch", Qt::QueuedConnection);
}

void ShellLoop::dispatch() {
  scheduled_ = false;
  if (inside_) {
    // A nested event loop inside a handler call; try again after it.
    missed_ = true;
    return;
  }
  if (state_ == nullptr || ended_) return;
  while (!ended_) {
    if (!window_events_.empty()) {
      const WindowEvent event = window_events_.front();
      window_events_.pop_front();
      handle(event);
      continue;
    }
    std::deque<ShellEvent> events = channel_->take_all();
    if (events.empty()) break;
    for (ShellEvent& event : events) {
      if (ended_) break;
      handle(LoopEvent{std::move(event)});
    }
  }
}

void ShellLoop::handle(const LoopEvent& event) {
  inside_ = true;
  handle_event(*state_, event, *this);
  inside_ = false;
  if (missed_) {
    missed_ = false;
    schedule();
  }
  if (exiting_ && !ended_) {
    ended_ = true;
    inside_ = true;
    handle_event(*state_, LoopEnded{}, *this);
    inside_ = false;
    channel_->close();
    window_events_.clear();
    QCoreApplication::exit(exit_code_);
  }
}

}  // namespace tessaron::qt
