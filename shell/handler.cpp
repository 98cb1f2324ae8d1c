#include "shell/handler.h"

namespace tessaron {

void handle_event(ShellState& state, const LoopEvent& event, LoopControl& control) {
  (void)state;
  (void)event;
  (void)control;
}

}  // namespace tessaron
