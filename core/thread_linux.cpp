/*
 * Starts named threads whose bodies run inside a catch-all, so an exception from a body goes to
 * the installed panic handler instead of ending the process. The closure built by wrap names the
 * new thread, calls the start hook, then enters run_guarded, which turns a caught exception into a
 * PanicInfo and reports it. The handler and the hook are process-wide atomics read at the time of
 * use, while names are kept per thread.
 */
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <system_error>

#include "core/panic.h"
#include "core/thread.h"

namespace tessaron {
namespace {

std::atomic<PanicHandler> g_panic_handler{nullptr};
std::atomic<ThreadStartHook> g_start_hook{nullptr};
// Holds the full name; the kernel's copy may be shorter. t_named tells an empty name from a thread
// that was never named.
thread_local std::string t_name;
thread_local bool t_named = false;

void name_this_thread(const std::string& name) {
  t_name = name;
  t_named = true;
  // The kernel keeps at most 15 bytes; never cut inside a UTF-8 sequence.
  std::string kernel = name.substr(0, 15);
  while (!kernel.empty() && (static_cast<unsigned char>(kernel.back()) & 0xC0) == 0x80) kernel.pop_back();
  if (!kernel.empty() && static_cast<unsigned char>(kernel.back()) >= 0xC0) kernel.pop_back();
  pthread_setname_np(pthread_self(), kernel.c_str());
}

std::function<void()> wrap(std::string name, std::function<void()> body) {
  return [name = std::move(name), body = std::move(body)] {
    name_this_thread(name);
    if (auto hook = g_start_hook.load()) hook();
    run_guarded(body);
  };
}

}  // namespace

PanicHandler set_panic_handler(PanicHandler handler) { return g_panic_handler.exchange(handler); }
void set_thread_start_hook(ThreadStartHook hook) { g_start_hook.store(hook); }

void report_panic(const PanicInfo& info) {
  // Loaded once into h, so a handler swapped out in between can't turn this into a null call.
  if (auto h = g_panic_handler.load()) h(info);
}

PanicInfo panic_info_of(const std::exception_ptr& error) {
  PanicInfo info;
  if (!error) return info;
  try {
    std::rethrow_exception(error);
  } catch (const Panic& p) {
    info.text = p.what();
    info.file = p.file();
    info.line = p.line();
    info.frames = p.frames();
  } catch (const std::exception& e) {
    info.text = e.what();
  } catch (...) {
  }
  return info;
}

bool run_guarded(const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (...) {
    report_panic(panic_info_of(std::current_exception()));
  }
  return false;
}

Result<std::jthread> spawn_thread(std::string name, std::function<void()> body) {
  // name is moved into the closure before a failure can be worded, so the error text needs its own
  // copy.
  const std::string shown = name;
  try {
    return std::jthread(wrap(std::move(name), std::move(body)));
  } catch (const std::system_error& e) {
    return fail("couldn't start the thread " + shown + " (" + e.what() + ")");
  }
}

Status spawn_detached(std::string name, std::function<void()> body) {
  Result<std::jthread> thread = spawn_thread(std::move(name), std::move(body));
  if (!thread) return fail(thread.error());
  // A joinable jthread joins in its destructor, so without this the caller would block until the
  // body ends.
  thread->detach();
  return {};
}

void set_current_thread_name(const std::string& name) { name_this_thread(name); }

const std::string& current_thread_name() {
  static const std::string kMain = "main", kUnknown = "?";
  if (t_named) return t_name;
  // On Linux the main thread's id equals the process id.
  return ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid)) ? kMain : kUnknown;
}

}  // namespace tessaron
