/*
 * Collects a folder's .json paths, sorts them, then parses each in turn; a folder that can't be
 * opened gives an empty vector.
 */
#include "tests/support/report_files.h"

#include <algorithm>

namespace tessaron::test {

std::vector<Json> report_files_in(const fs::path& dir) {
  std::vector<fs::path> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().extension() == ".json") names.push_back(entry.path());
  std::sort(names.begin(), names.end());
  std::vector<Json> out;
  for (const auto& p : names) {
    const auto text = read_file(p);
    // Parsing without exceptions marks bad text as discarded, turned into null below.
    out.push_back(text ? Json::parse(*text, nullptr, false) : Json());
    if (out.back().is_discarded()) out.back() = Json();
  }
  return out;
}

}  // namespace tessaron::test
