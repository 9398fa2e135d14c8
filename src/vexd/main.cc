// vexd: the worker daemon.
#include <cstdio>
#include <cstring>

#include "common/version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-v") == 0) {
      std::printf("Velk Vexd version: %s\n", velk::Version().c_str());
      return 0;
    }
  }
  std::fprintf(stderr, "vexd: not yet able to run; use -v\n");
  return 1;
}
