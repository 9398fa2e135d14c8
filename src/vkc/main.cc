// vkc: the queue client.
#include <cstdio>
#include <cstring>

#include "common/version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-v") == 0) {
      std::printf("Velk Vkc version: %s\n", velk::Version().c_str());
      return 0;
    }
  }
  std::fprintf(stderr, "vkc: not yet able to run; use -v\n");
  return 1;
}
