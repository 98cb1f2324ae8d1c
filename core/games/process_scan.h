#pragma once
// The process side of game detection: a table of the running processes
// (refreshed once per scan, each costly read done once per process) and the
// GameScanner that turns it into ProcessCandidates, with a cache of the
// command lines built so far. Used by the one scan thread only.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "core/games/matcher.h"

namespace tessaron::games {

// One process as the system shows it. Texts are raw bytes.
struct ProcessInfo {
  std::uint32_t pid = 0;
  std::string name;                // the process name, may be empty
  std::optional<std::string> exe;  // the executable's path when readable
  std::vector<std::string> args;   // empty when unreadable
  std::optional<fs::path> cwd;     // the working directory when readable
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Brings the table up to date: new processes are read, exited ones
  // dropped. Blocks for the reads; never fails (what can't be read stays
  // unknown).
  virtual void refresh() = 0;
  virtual const std::vector<ProcessInfo>& processes() const = 0;
};

// The system's process table (/proc on Linux). Kernel threads are left out.
std::unique_ptr<ProcessTable> new_system_process_table();

// Argument files larger than this are not read.
inline constexpr std::uint64_t kMaxArgFileBytes = 512 * 1024;

// The text of a Java argument file, or none when it is not a regular file,
// is larger than kMaxArgFileBytes or is not UTF-8. Never blocks on a FIFO
// or a device.
std::optional<std::string> read_arg_file(const fs::path& path);

class GameScanner {
 public:
  explicit GameScanner(std::unique_ptr<ProcessTable> table);

  // Refreshes the table and answers one candidate per process, in table
  // order. Command lines come from the cache, which afterwards holds only
  // the (pid, path) keys seen in this call.
  std::vector<ProcessCandidate> collect_process_candidates();

 private:
  std::unique_ptr<ProcessTable> table_;
  std::map<std::pair<std::uint32_t, std::string>, std::optional<std::string>> command_lines_;
};

// A scanner over the system's process table.
GameScanner new_game_scanner();

// The command line of one process: its arguments joined with blanks, plus
// the text of any Java argument files ("@file") when the path names a Java
// runtime; none when there are no arguments.
std::optional<std::string> build_command_line(const ProcessInfo& process, const std::string& path);

}  // namespace tessaron::games
