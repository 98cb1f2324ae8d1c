#include <dirent.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "capture/process_tree.h"
#include "core/fs.h"

namespace tessaron::capture {

ParentMap read_parent_map() {
  ParentMap parents;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc"), closedir);
  if (!dir) return parents;
  while (const dirent* e = readdir(dir.get())) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid == 0 || pid > UINT32_MAX) continue;
    auto stat = read_file(std::string("/proc/") + e->d_name + "/stat");
    if (!stat) continue;  // it ended meanwhile
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    const auto close = stat->rfind(')');
    if (close == std::string::npos || close + 4 >= stat->size()) continue;
    const unsigned long ppid = std::strtoul(stat->c_str() + close + 4, &end, 10);
    parents[static_cast<std::uint32_t>(pid)] = static_cast<std::uint32_t>(ppid);
  }
  return parents;
}

bool in_process_tree(std::uint32_t pid, std::uint32_t root, const ParentMap& parents) {
  // Bounded walk: a table read while processes come and go may hold a loop.
  for (std::size_t steps = 0; steps <= parents.size() + 1; ++steps) {
    if (pid == root) return true;
    if (pid <= 1) return false;
    auto it = parents.find(pid);
    if (it == parents.end()) return false;
    pid = it->second;
  }
  return false;
}

}  // namespace tessaron::capture
