#pragma once
// Giving freed heap memory back to the system.

namespace tessaron {

// Hands the free pages of every heap arena back to the system, so that a
// large passing allocation (such as a parsed document) does not stay in
// the resident size. Never fails; takes the allocator's locks for a moment.
void release_free_heap();

}  // namespace tessaron
