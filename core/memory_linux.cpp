#include "core/memory.h"

#include <malloc.h>

namespace tessaron {

// glibc keeps freed memory in its arenas; malloc_trim(0) releases every
// free page of all of them, not only the top of the main heap.
void release_free_heap() { (void)::malloc_trim(0); }

}  // namespace tessaron
