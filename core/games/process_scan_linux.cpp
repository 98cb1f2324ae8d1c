// The process table from /proc: stat for the name, the state, the start
// time and the kernel-thread flag; the exe link, cmdline and cwd link read once per
// process (again only when the process was replaced by an exec).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "core/games/process_scan.h"
#include "core/utf8.h"

namespace tessaron::games {
namespace {

constexpr unsigned long kKernelThreadFlag = 0x00200000;  // PF_KTHREAD
constexpr std::size_t kCommBytes = 15;                   // TASK_COMM_LEN - 1

// At most `limit` bytes of a /proc file; none when it can't be opened.
std::optional<std::string> read_small(const std::string& path, std::size_t limit) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string data;
  char buf[4096];
  while (data.size() < limit) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (data.size() > limit) data.resize(limit);
  return data;
}

std::optional<std::string> read_link(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    if (target.size() >= 65536) return std::nullopt;
    target.resize(target.size() * 2);
  }
}

struct Stat {
  std::string comm;
  char state = '?';
  unsigned long flags = 0;
  long threads = 0;
  unsigned long long start_time = 0;
};

// /proc/<pid>/stat: "pid (comm) state ppid ..."; comm may hold blanks and
// parentheses, so the fields start after the last ')'.
std::optional<Stat> parse_stat(const std::string& text) {
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  Stat stat;
  stat.comm = text.substr(open + 1, close - open - 1);
  // Fields after comm, counted from 3 (state): flags is field 9,
  // num_threads 20, starttime 22.
  std::size_t pos = close + 1;
  for (int field = 3; field <= 22; ++field) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    const auto end = std::min(text.find(' ', pos), text.size());
    if (pos >= end) return std::nullopt;
    const std::string value = text.substr(pos, end - pos);
    if (field == 3) stat.state = value[0];
    if (field == 9) stat.flags = std::strtoul(value.c_str(), nullptr, 10);
    if (field == 20) stat.threads = std::strtol(value.c_str(), nullptr, 10);
    if (field == 22) stat.start_time = std::strtoull(value.c_str(), nullptr, 10);
    pos = end;
  }
  return stat;
}

// A process that has ended but is not yet reaped by its parent keeps its
// stat file (and its name) for as long as the parent lets it; it runs
// nothing, so it counts as exited. The state is also Z when only the main
// thread has ended, but then other threads still run the program. 'x' is
// the dead state of older kernels.
bool has_ended(const Stat& stat) {
  return (stat.state == 'Z' || stat.state == 'X' || stat.state == 'x') && stat.threads <= 1;
}

std::vector<std::string> split_cmdline(const std::string& data) {
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < data.size()) {
    auto end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    args.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string_view base_name(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_wine_loader(std::string_view exe) {
  const std::string_view base = base_name(exe);
  return base == "wine" || base == "wine64" || base == "wine-preloader" || base == "wine64-preloader";
}

class ProcTable final : public ProcessTable {
 public:
  void refresh() override {
    std::map<std::uint32_t, Entry> next;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) {
      entries_.clear();
      processes_.clear();
      return;
    }
    while (const dirent* d = ::readdir(dir)) {
      std::uint32_t pid = 0;
      bool numeric = d->d_name[0] != '\0';
      for (const char* c = d->d_name; *c != '\0' && numeric; ++c) {
        if (*c < '0' || *c > '9' || pid > 429496728u) numeric = false;
        else pid = pid * 10 + static_cast<std::uint32_t>(*c - '0');
      }
      if (!numeric || pid == 0) continue;
      const std::string base = "/proc/" + std::to_string(pid);
      std::optional<std::string> stat_text = read_small(base + "/stat", 4096);
      if (!stat_text) continue;  // exited meanwhile
      std::optional<Stat> stat = parse_stat(*stat_text);
      if (!stat || (stat->flags & kKernelThreadFlag) != 0 || has_ended(*stat)) continue;
      std::optional<std::string> exe_link = read_link(base + "/exe");

      auto known = entries_.find(pid);
      // An exec changes the link; once the main thread has ended the link
      // can't be read any more, but the process is still the one known.
      if (known != entries_.end() && known->second.start_time == stat->start_time &&
          (known->second.exe_link == exe_link || !exe_link) && known->second.comm == stat->comm) {
        next.emplace(pid, std::move(known->second));
        continue;
      }
      Entry entry;
      entry.start_time = stat->start_time;
      entry.exe_link = exe_link;
      entry.comm = stat->comm;
      ProcessInfo& info = entry.info;
      info.pid = pid;
      if (std::optional<std::string> cmdline = read_small(base + "/cmdline", 1 << 20))
        info.args = split_cmdline(*cmdline);
      if (std::optional<std::string> cwd = read_link(base + "/cwd")) info.cwd = fs::path(*cwd);
      if (exe_link) {
        std::string exe = *exe_link;
        constexpr std::string_view kDeleted = " (deleted)";
        if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
        info.exe = std::move(exe);
      }
      // A Windows program under Wine: the loader shows the program's own
      // path as its first argument.
      if (info.exe && is_wine_loader(*info.exe) && !info.args.empty() && !info.args[0].empty()) info.exe = info.args[0];
      // The kernel cuts names at 15 bytes; the first argument has them whole.
      info.name = stat->comm;
      if (info.name.size() == kCommBytes && !info.args.empty()) {
        const std::string_view full = base_name(info.args[0]);
        if (full.starts_with(info.name)) info.name = std::string(full);
      }
      next.emplace(pid, std::move(entry));
    }
    ::closedir(dir);
    entries_ = std::move(next);
    processes_.clear();
    processes_.reserve(entries_.size());
    for (const auto& [pid, entry] : entries_) processes_.push_back(entry.info);
  }

  const std::vector<ProcessInfo>& processes() const override { return processes_; }

 private:
  struct Entry {
    unsigned long long start_time = 0;
    std::optional<std::string> exe_link;
    std::string comm;
    ProcessInfo info;
  };
  std::map<std::uint32_t, Entry> entries_;
  std::vector<ProcessInfo> processes_;
};

}  // namespace

std::unique_ptr<ProcessTable> new_system_process_table() { return std::make_unique<ProcTable>(); }

std::optional<std::string> read_arg_file(const fs::path& path) {
  // Non-blocking, so that a FIFO named as an argument file can't stall the scan.
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxArgFileBytes) return std::nullopt;
  // One byte past the limit shows a file that grew since the fstat.
  std::string text(kMaxArgFileBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxArgFileBytes) return std::nullopt;
  text.resize(got);
  if (!utf8::is_valid(text)) return std::nullopt;
  return text;
}

}  // namespace tessaron::games
