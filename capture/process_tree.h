#pragma once
// Which processes descend from which: the sound capture keeps or leaves out
// a program's sound by whether its process is in a given process tree.
#include <cstdint>
#include <unordered_map>

namespace tessaron::capture {

// Process id -> parent process id of every process the system lists.
using ParentMap = std::unordered_map<std::uint32_t, std::uint32_t>;

// A snapshot of every process's parent (/proc); empty when unreadable.
ParentMap read_parent_map();

// True when `pid` is `root` or one of its descendants in `parents`.
bool in_process_tree(std::uint32_t pid, std::uint32_t root, const ParentMap& parents);

}  // namespace tessaron::capture
