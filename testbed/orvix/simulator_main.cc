// simulator: stand-in for the Orvix simulator program. It answers only the
// version query "simulator -v"; the launcher (orvshell) runs the jobs.
//
// The version is not compiled in: it is the content of the file VERSION
// beside the executable, written by install-standins.sh, so that installer
// packages of different versions can carry the same binary.
#include <cstdio>
#include <cstring>
#include <string>

#include "common/fd.h"
#include "testbed/orvix/standin_files.h"

namespace {

std::string Trim(std::string s) {
  const char* blanks = " \t\r\n";
  s.erase(s.find_last_not_of(blanks) + 1);
  s.erase(0, s.find_first_not_of(blanks));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "-v") != 0) {
    std::fprintf(stderr, "usage: simulator -v\n");
    return 2;
  }
  auto dir = velk::standin::ExecutableDir();
  if (!dir) {
    std::fprintf(stderr, "simulator: %s\n", dir.error().message().c_str());
    return 1;
  }
  auto version = velk::ReadWholeFile(*dir + "/VERSION");
  if (!version) {
    std::fprintf(stderr, "simulator: %s\n", version.error().message().c_str());
    return 1;
  }
  std::printf("Orvix simulator version %s\n", Trim(*version).c_str());
  return 0;
}
