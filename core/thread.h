#pragma once
// The one way to start a thread. It names the thread (the full name is kept
// for reports; the kernel keeps only 15 bytes), runs the start hook (the
// crash filter's signal stack), and routes whatever escapes the body to the
// panic handler; then only that thread ends.
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"

namespace tessaron {

// What escaped a thread body, or what a broken invariant reported.
struct PanicInfo {
  std::optional<std::string> text;  // the payload when it was text
  std::string file;                 // source file, "" when unknown
  unsigned line = 0;
  std::vector<const void*> frames;  // where it was raised; empty when unknown
};

// What `error` carries: a Panic's text, location and stack, an exception's
// text, or nothing for other values (and for a null pointer).
PanicInfo panic_info_of(const std::exception_ptr& error);

using PanicHandler = void (*)(const PanicInfo&);
using ThreadStartHook = void (*)();

// Installed once at start-up, before threads start; called on the failing
// thread. Returns the handler installed before.
PanicHandler set_panic_handler(PanicHandler handler);
void set_thread_start_hook(ThreadStartHook hook);

// Runs the current panic handler for `info` (no-op when none).
void report_panic(const PanicInfo& info);

// Starts `body` on a thread named `name`, owned by the answer (it joins when
// destroyed). Fails, with `body` never run, when the system cannot start a
// thread.
[[nodiscard]] Result<std::jthread> spawn_thread(std::string name, std::function<void()> body);

// Starts `body` on a detached thread named `name`. Fails, with `body` never
// run, when the system cannot start a thread (out of threads or memory).
[[nodiscard]] Status spawn_detached(std::string name, std::function<void()> body);

// Names the calling thread (the UI thread names itself "main").
void set_current_thread_name(const std::string& name);

// The calling thread's full name: its name when it has one, "main" on the
// process's main thread, "?" otherwise.
const std::string& current_thread_name();

// Runs `body` with the helper's catch: an escaping exception goes to the
// panic handler. Returns false when the body did not complete.
bool run_guarded(const std::function<void()>& body);

}  // namespace tessaron
