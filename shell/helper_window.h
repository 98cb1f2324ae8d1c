#pragma once
// Closing a built-in helper window (picker, updater). UI thread only.
#include <memory>

#include "shell/interfaces.h"

namespace tessaron {

// Releases the window in `slot`: the native window goes first (its destroy
// reaches the window shell), then its web view with the view's callbacks, so
// nothing the view still delivers finds a live window. An empty slot is
// left alone.
void close_helper_window(std::unique_ptr<HelperWindow>& slot);

}  // namespace tessaron
