#pragma once
// Reading back the report files that a test made.
#include <vector>

#include "core/fs.h"
#include "core/json.h"

namespace tessaron::test {

// The "*.json" files of `dir` in name order (oldest first), parsed; a file
// that is not JSON gives a null value.
std::vector<Json> report_files_in(const fs::path& dir);

}  // namespace tessaron::test
