/*
 * Turns the process table into the candidates that the matcher judges. Each scan refreshes the
 * table, picks the best path known for each process and attaches its command line. Building that
 * line can mean reading Java argument files, so it is kept under pid and path and reused while the
 * process stays in the table.
 */
#include "core/games/process_scan.h"

#include <algorithm>

#include "core/utf8.h"

namespace tessaron::games {
namespace {

bool has_separator(std::string_view text) { return text.find_first_of("/\\") != std::string_view::npos; }

// Starts after the program name. An argument file that can't be used is skipped, and the rest of
// the line still counts.
void append_arg_files(const ProcessInfo& process, std::string& line) {
  for (std::size_t i = 1; i < process.args.size(); ++i) {
    const std::string& arg = process.args[i];
    if (arg.size() < 2 || arg[0] != '@') continue;
    std::string_view rest(arg);
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
    if (rest.empty()) continue;
    fs::path file(rest);
    if (file.is_relative()) {
      // Our own working directory says nothing about the process's.
      if (!process.cwd) continue;
      file = *process.cwd / file;
    }
    std::optional<std::string> text = read_arg_file(file);
    if (!text) continue;
    // Line breaks become blanks, so options on separate lines read like ordinary joined arguments.
    std::replace(text->begin(), text->end(), '\r', ' ');
    std::replace(text->begin(), text->end(), '\n', ' ');
    line += ' ';
    line += *text;
  }
}

}  // namespace

std::optional<std::string> build_command_line(const ProcessInfo& process, const std::string& path) {
  if (process.args.empty()) return std::nullopt;
  std::string line;
  for (std::size_t i = 0; i < process.args.size(); ++i) {
    if (i > 0) line += ' ';
    line += utf8::sanitize(process.args[i]);
  }
  // Only the last component is tested, in lower case, so "C:\jre\bin\JavaW.exe" counts as Java.
  std::string file = lower_text(path);
  std::replace(file.begin(), file.end(), '\\', '/');
  if (const auto slash = file.rfind('/'); slash != std::string::npos) file.erase(0, slash + 1);
  if (is_java_file_name(file)) append_arg_files(process, line);
  return line;
}

GameScanner::GameScanner(std::unique_ptr<ProcessTable> table) : table_(std::move(table)) {}

GameScanner new_game_scanner() { return GameScanner(new_system_process_table()); }

std::vector<ProcessCandidate> GameScanner::collect_process_candidates() {
  table_->refresh();
  std::vector<ProcessCandidate> candidates;
  const std::vector<ProcessInfo>& processes = table_->processes();
  candidates.reserve(processes.size());
  std::set<std::pair<std::uint32_t, std::string>> seen;
  for (const ProcessInfo& process : processes) {
    ProcessCandidate candidate;
    candidate.pid = process.pid;
    // From best to weakest: the executable's path, a first argument that looks like a path, the
    // bare name. Only the last leaves has_path false, which makes the matcher stricter.
    if (process.exe && !process.exe->empty()) {
      candidate.path = utf8::sanitize(*process.exe);
      candidate.has_path = true;
    } else if (!process.args.empty() && has_separator(process.args[0])) {
      candidate.path = utf8::sanitize(process.args[0]);
      candidate.has_path = true;
    } else {
      candidate.path = utf8::sanitize(process.name);
    }
    // The path is part of the key, so a pid that now runs another executable gets a new command
    // line.
    auto key = std::make_pair(process.pid, candidate.path);
    auto cached = command_lines_.find(key);
    // An absent command line is stored too and not built again.
    if (cached == command_lines_.end())
      cached = command_lines_.emplace(key, build_command_line(process, candidate.path)).first;
    candidate.command_line = cached->second;
    seen.insert(std::move(key));
    candidates.push_back(std::move(candidate));
  }
  // Forgets processes missing from this scan, which keeps the cache from growing and a later
  // process with the same pid and path from inheriting the old line.
  std::erase_if(command_lines_, [&](const auto& entry) { return !seen.contains(entry.first); });
  return candidates;
}

}  // namespace tessaron::games
