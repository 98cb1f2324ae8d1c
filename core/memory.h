#pragma once
// Giving freed heap memory back to the system, and telling how much the
// process holds.
#include <cstddef>
#include <optional>

namespace tessaron {

// Hands the free pages of every heap arena back to the system, so that a
// large passing allocation (such as a parsed document) does not stay in
// the resident size. Never fails; takes the allocator's locks for a moment.
void release_free_heap();

// Makes the allocator give freed memory back as it goes: a pool's free top
// goes back to the system once it passes `bytes`. Left to itself the
// allocator raises that limit to twice the largest block freed so far, so
// that large passing buffers (a screen share's pictures, several MiB each)
// stay in the pools of the threads that made them, and the pools outlive
// the threads. Applies to the whole process.
void return_freed_heap_promptly(std::size_t bytes);

// The memory that only this process holds (Private_Clean and Private_Dirty
// of /proc/self/smaps_rollup), in bytes; none when the system doesn't tell.
std::optional<std::size_t> private_memory_bytes();

}  // namespace tessaron
