/*
 * Answers a first argument of --version itself; any other command line goes unchanged to the Qt
 * shell, whose result becomes the exit code.
 */
#include <cstdio>
#include <cstring>

#include "core/fs.h"
#include "core/origin.h"
#include "core/version.h"
#include "shell/qt/shell_main.h"

int main(int argc, char** argv) {
  tessaron::ensure_standard_descriptors();
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    // %.*s takes an explicit length, so the text needs no terminating null.
    std::printf("Tessaron %.*s (%.*s)\n", static_cast<int>(tessaron::kProductVersion.size()),
                tessaron::kProductVersion.data(), static_cast<int>(tessaron::builtin_origin().size()),
                tessaron::builtin_origin().data());
    return 0;
  }
  return tessaron::qt::shell_main(argc, argv);
}
