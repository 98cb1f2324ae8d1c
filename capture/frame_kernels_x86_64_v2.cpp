// The kernels built for x86-64-v2 (SSE4.2, POPCNT); chosen at run time.
#include "capture/frame_kernels.h"

#include <cstring>

#if defined(__x86_64__)
namespace tessaron::capture::kernels::x86_64_v2 {
#include "capture/frame_kernels.inl"
}  // namespace tessaron::capture::kernels::x86_64_v2
#endif
