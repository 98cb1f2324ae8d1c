#include <cstdio>
#include <cstring>

#include "core/origin.h"
#include "core/version.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("Tessaron %.*s (%.*s)\n", static_cast<int>(tessaron::kProductVersion.size()),
                tessaron::kProductVersion.data(), static_cast<int>(tessaron::builtin_origin().size()),
                tessaron::builtin_origin().data());
    return 0;
  }
  std::fprintf(stderr, "tessaron: the window is not built yet; try --version\n");
  return 1;
}
