#pragma once
// The event loop of the window shell on Qt: wakes from any thread with a
// queued call, hands window events and ShellEvents to handle_event one at
// a time on the UI thread, and ends the application when the handler asks.
#include <deque>
#include <memory>

#include <QObject>

#include "shell/event_proxy.h"
#include "shell/handler.h"

namespace tessaron::qt {

class ShellLoop final : public QObject, public LoopControl {
  Q_OBJECT
 public:
  ShellLoop();
  ~ShellLoop() override;

  // The channel every proxy posts into; exists from construction, so events
  // posted before run() wait there.
  EventChannel& channel() { return *channel_; }
  EventProxy proxy() const { return channel_->proxy(); }

  // Starts handling: LoopStarted first, then everything queued. The state
  // must outlive the loop.
  void run(ShellState* state);

  // A window event, from the window shell's callbacks (UI thread).
  void window_event(WindowEvent event);

  // LoopControl.
  void exit(int code) override;
  int exit_code() const { return exit_code_; }

 private slots:
  void dispatch();

 private:
  void schedule();
  void handle(const LoopEvent& event);

  std::shared_ptr<EventChannel> channel_;
  ShellState* state_ = nullptr;
  std::deque<WindowEvent> window_events_;
  bool scheduled_ = false;
  bool inside_ = false;
  bool missed_ = false;
  bool exiting_ = false;
  bool ended_ = false;
  int exit_code_ = 0;
};

}  // namespace tessaron::qt
