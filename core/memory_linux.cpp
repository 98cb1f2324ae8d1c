#include "core/memory.h"

#include <malloc.h>

#include <charconv>
#include <string_view>

#include "core/fs.h"

namespace tessaron {

// glibc keeps freed memory in its arenas; malloc_trim(0) releases every
// free page of all of them, not only the top of the main heap.
void release_free_heap() { (void)::malloc_trim(0); }

// Setting the trim threshold ends the allocator's own adjustment of both
// values, so the mapping threshold is set too, to its largest value: blocks
// below it keep coming from the pools, which is cheaper than fresh pages for
// every picture.
void return_freed_heap_promptly(std::size_t bytes) {
  (void)::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  (void)::mallopt(M_TRIM_THRESHOLD, int(bytes));
}

std::optional<std::size_t> private_memory_bytes() {
  auto rollup = read_file("/proc/self/smaps_rollup");
  if (!rollup) return std::nullopt;
  std::size_t total = 0;
  for (std::string_view field : {"Private_Clean:", "Private_Dirty:"}) {
    const std::size_t at = rollup->find(field);
    if (at == std::string::npos) return std::nullopt;
    const char* p = rollup->data() + at + field.size();
    const char* end = rollup->data() + rollup->size();
    while (p < end && *p == ' ') ++p;
    std::size_t kib = 0;
    if (std::from_chars(p, end, kib).ec != std::errc()) return std::nullopt;
    total += kib * 1024;
  }
  return total;
}

}  // namespace tessaron
