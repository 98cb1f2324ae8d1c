// The kernels for any CPU of the target architecture.
#include "capture/frame_kernels.h"

#include <cstring>

namespace tessaron::capture::kernels::baseline {
#include "capture/frame_kernels.inl"
}  // namespace tessaron::capture::kernels::baseline
