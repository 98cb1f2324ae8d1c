#include "shell/helper_window.h"

namespace tessaron {

void close_helper_window(std::unique_ptr<HelperWindow>& slot) {
  // The window object owns its view; dropping it releases both in the
  // window shell's order.
  slot.reset();
}

}  // namespace tessaron
