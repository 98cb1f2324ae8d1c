/*
 * Collects a thread's stack as bare addresses and looks up their symbols in a separate step; a
 * failed capture gives an empty list, a failed rendering the text made so far.
 */
#include "core/backtrace.h"

#include <boost/stacktrace.hpp>
#include <fmt/format.h>

namespace tessaron {

std::vector<const void*> capture_stack_frames(std::size_t skip) {
  std::vector<const void*> out;
  try {
    // The added frame is this function's own; stacks deeper than 128 frames lose their outermost
    // calls.
    const boost::stacktrace::stacktrace trace(skip + 1, 128);
    out.reserve(trace.size());
    for (const auto& frame : trace) out.push_back(frame.address());
  } catch (...) {
    out.clear();
  }
  return out;
}

std::string render_backtrace(const std::vector<const void*>& frames) {
  std::string out;
  try {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const boost::stacktrace::frame frame(frames[i]);
      fmt::format_to(std::back_inserter(out), "{:2}# {}\n", i, boost::stacktrace::to_string(frame));
    }
  } catch (...) {
  }
  return out;
}

}  // namespace tessaron
