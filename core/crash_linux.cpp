// The crash filter runs inside a fatal signal, where only async-signal-safe
// calls are allowed: it formats by hand into fixed buffers and uses only
// open, read, write, close and raise. The module is found by reading
// /proc/self/maps at the time of the crash rather than with dladdr, which
// takes the loader's lock (a crash inside dlopen would hang there) and may
// allocate; reading the maps also sees libraries loaded after start-up.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "core/crash.h"

namespace tessaron {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kSignalStackSize = 64 * 1024;
constexpr std::size_t kThreadNameMax = 128;

// Written once, before the handlers are installed; read only by the filter.
char g_crash_path[PATH_MAX];
std::atomic<bool> g_path_stored{false};

// Trivially constructed and destroyed, so reading it inside the handler
// never runs a lazy initialiser; initial-exec keeps the access a plain load.
thread_local char t_thread_name[kThreadNameMax] __attribute__((tls_model("initial-exec")));

// Each thread's own signal stack, so that a stack overflow can still be
// reported; released when the thread ends.
struct SignalStack {
  void* base = nullptr;
  std::size_t size = 0;
  ~SignalStack() {
    if (base == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(base, size);
  }
};
thread_local SignalStack t_signal_stack;

// Bounded text building without allocation.
class LineBuf {
 public:
  LineBuf(char* data, std::size_t cap) : data_(data), cap_(cap) {}
  void put(char c) {
    if (len_ < cap_) data_[len_++] = c;
  }
  void put(const char* s) {
    while (*s != '\0') put(*s++);
  }
  void put(const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) put(s[i]);
  }
  void put_dec(std::uint64_t v) {
    char tmp[20];
    std::size_t n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0) put(tmp[--n]);
  }
  void put_hex(std::uint64_t v) {
    char tmp[16];
    std::size_t n = 0;
    do {
      tmp[n++] = "0123456789abcdef"[v & 0xF];
      v >>= 4;
    } while (v != 0);
    while (n > 0) put(tmp[--n]);
  }
  std::size_t size() const { return len_; }

 private:
  char* data_;
  std::size_t cap_;
  std::size_t len_ = 0;
};

const char* signal_name(int signo) {
  switch (signo) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
  }
  return "?";
}

std::uint64_t instruction_pointer(const void* context) {
  if (context == nullptr) return 0;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return uc->uc_mcontext.pc;
#else
  (void)uc;
  return 0;
#endif
}

struct Module {
  char name[256] = {};  // file name of the mapping; empty when none holds the address
  std::uint64_t base = 0;
};

bool parse_hex(const char*& p, const char* end, std::uint64_t& out) {
  out = 0;
  const char* start = p;
  for (; p < end; ++p) {
    const char c = *p;
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else break;
    out = (out << 4) | static_cast<std::uint64_t>(d);
  }
  return p != start;
}

// Past the rest of this field and the blanks after it.
void skip_field(const char*& p, const char* end) {
  while (p < end && *p != ' ') ++p;
  while (p < end && *p == ' ') ++p;
}

// One line of /proc/self/maps: "start-end perms offset dev inode   path".
struct MapsLine {
  std::uint64_t start = 0, end = 0, offset = 0;
  const char* path = nullptr;
  std::size_t path_len = 0;
};

bool parse_maps_line(const char* p, const char* end, MapsLine& out) {
  if (!parse_hex(p, end, out.start) || p >= end || *p++ != '-') return false;
  if (!parse_hex(p, end, out.end)) return false;
  skip_field(p, end);  // to perms
  skip_field(p, end);  // to offset
  if (!parse_hex(p, end, out.offset)) return false;
  skip_field(p, end);  // to dev
  skip_field(p, end);  // to inode
  skip_field(p, end);  // to path
  out.path = p;
  out.path_len = static_cast<std::size_t>(end - p);
  static constexpr char kDeleted[] = " (deleted)";
  constexpr std::size_t kDeletedLen = sizeof kDeleted - 1;
  if (out.path_len >= kDeletedLen && std::memcmp(p + out.path_len - kDeletedLen, kDeleted, kDeletedLen) == 0)
    out.path_len -= kDeletedLen;
  return true;
}

void set_module_name(Module& m, const char* path, std::size_t len) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < len; ++i)
    if (path[i] == '/') from = i + 1;
  std::size_t n = 0;
  for (std::size_t i = from; i < len && n + 1 < sizeof m.name; ++i) m.name[n++] = path[i];
  m.name[n] = '\0';
}

// The mapping that holds `address`; the load base is the start of the
// same file's mapping at file offset 0.
Module find_module(std::uint64_t address) {
  Module found;
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return found;
  char chunk[4096];
  char line[PATH_MAX + 128];
  std::size_t line_len = 0;
  char base_path[PATH_MAX];
  std::size_t base_path_len = 0;
  std::uint64_t base_start = 0;
  bool done = false;
  while (!done) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && !done; ++i) {
      if (chunk[i] != '\n') {
        if (line_len < sizeof line) line[line_len++] = chunk[i];
        continue;
      }
      MapsLine m;
      if (parse_maps_line(line, line + line_len, m) && m.path_len > 0) {
        if (m.offset == 0 && m.path_len <= sizeof base_path) {
          std::memcpy(base_path, m.path, m.path_len);
          base_path_len = m.path_len;
          base_start = m.start;
        }
        if (address >= m.start && address < m.end) {
          set_module_name(found, m.path, m.path_len);
          const bool same_file = base_path_len == m.path_len && std::memcmp(base_path, m.path, m.path_len) == 0;
          found.base = same_file ? base_start : m.start - m.offset;
          done = true;
        }
      } else if (address >= m.start && address < m.end) {
        done = true;  // an anonymous mapping: no module, base 0
      }
      line_len = 0;
    }
  }
  ::close(fd);
  return found;
}

const char* thread_name_for_crash() {
  if (t_thread_name[0] != '\0') return t_thread_name;
  return ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid)) ? "main" : "?";
}

void crash_filter(int signo, siginfo_t* /*info*/, void* context) {
  const int saved_errno = errno;
  if (g_path_stored.load(std::memory_order_acquire)) {
    const std::uint64_t ip = instruction_pointer(context);
    const Module module = find_module(ip);
    char text[1024];
    LineBuf out(text, sizeof text);
    out.put("signal ");
    out.put_dec(static_cast<std::uint64_t>(signo));
    out.put(" (");
    out.put(signal_name(signo));
    out.put(") in ");
    out.put(module.name);
    out.put(" at +0x");
    out.put_hex(ip - module.base);
    out.put("\nthread: ");
    out.put(thread_name_for_crash());
    out.put('\n');
    // Not through a link: the crash line must not overwrite another file.
    const int fd = ::open(g_crash_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::size_t written = 0;
      while (written < out.size()) {
        const ssize_t n = ::write(fd, text + written, out.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
  }
  errno = saved_errno;
  // SA_RESETHAND restored the default action; the signal is blocked until
  // we return, so it ends the process (with its core dump) right after.
  ::raise(signo);
}

void install_signal_actions() {
  struct sigaction action {};
  action.sa_sigaction = crash_filter;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signo : kSignals) ::sigaction(signo, &action, nullptr);
}

// Keeps a copy of the thread's full name, cut at a character boundary.
void copy_thread_name() {
  const std::string& name = current_thread_name();
  std::size_t n = std::min(name.size(), kThreadNameMax - 1);
  if (n < name.size())
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  std::memcpy(t_thread_name, name.data(), n);
  t_thread_name[n] = '\0';
}

void give_thread_a_signal_stack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  if (t_signal_stack.base != nullptr) return;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t size = kSignalStackSize + page;
  void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mem == MAP_FAILED) return;
  // A guard page below, so that running off the signal stack faults.
  ::mprotect(mem, page, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mem) + page;
  stack.ss_size = kSignalStackSize;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(mem, size);
    return;
  }
  t_signal_stack.base = mem;
  t_signal_stack.size = size;
}

}  // namespace

bool process_is_running(std::uint32_t pid) {
  // kill() reads 0 and -1 as "every process" and has no room above INT_MAX.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  const std::string stat_path = fmt::format("/proc/{}/stat", pid);
  const auto stat = read_file(stat_path);
  if (!stat) return true;
  const std::size_t paren = stat->rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat->size()) return true;
  const char state = (*stat)[paren + 2];
  return state != 'Z' && state != 'X';
}

void prepare_thread_for_crash_filter() {
  copy_thread_name();
  give_thread_a_signal_stack();
}

void install_crash_filter(const fs::path& path) {
  const std::string& text = path.native();
  if (text.size() >= sizeof g_crash_path) return;
  static std::atomic<bool> claimed{false};
  if (claimed.exchange(true)) return;
  std::memcpy(g_crash_path, text.c_str(), text.size() + 1);
  g_path_stored.store(true, std::memory_order_release);
  prepare_thread_for_crash_filter();
  set_thread_start_hook(prepare_thread_for_crash_filter);
  install_signal_actions();
}

void reinstall_crash_filter() {
  if (g_path_stored.load(std::memory_order_acquire)) install_signal_actions();
}

}  // namespace tessaron
