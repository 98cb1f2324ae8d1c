#pragma once
// Stack backtraces for crash reports: raw return addresses are cheap to
// take where a panic is raised; rendering them to text is done only when a
// report is written.
#include <cstddef>
#include <string>
#include <vector>

namespace tessaron {

// The calling thread's return addresses, innermost first, without the
// innermost `skip` frames (this function itself is never included).
std::vector<const void*> capture_stack_frames(std::size_t skip = 0);

// One line per frame: " 0# function at file:line", or the address and
// module when no symbol is known. Allocates; never throws.
std::string render_backtrace(const std::vector<const void*>& frames);

}  // namespace tessaron
