// Feeds arbitrary bytes, as a ".tar.gz" file, to the package check and to
// the unpacking a booked package goes through. Checked properties: the
// check returns on any input without a fault the sanitizers see; unpacking
// writes nothing outside its destination and creates no link, device or
// FIFO in it, whatever the entries say (traversal, absolute names, links,
// devices, deep trees).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/archive.h"
#include "common/file_helpers.h"

namespace {

[[noreturn]] void Die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "package_check_fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

// A private folder for this process: the package, and the destination.
// Never freed, so it is still there for the clean-up at exit.
const std::string& Sandbox() {
  static const std::string* dir = [] {
    char tmpl[] = "/tmp/package_check_fuzz.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) Die("mkdtemp", "/tmp");
    auto* path = new std::string(tmpl);
    std::atexit([] { (void)velk::RemoveAll(Sandbox()); });
    return path;
  }();
  return *dir;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  return names;
}

// Everything below `dir` is a folder or a regular file.
void CheckOnlyFilesAndFolders(const std::string& dir, int depth) {
  if (depth > 4096) Die("tree deeper than any package can make", dir);
  for (const std::string& name : Names(dir)) {
    std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      CheckOnlyFilesAndFolders(path, depth + 1);
    } else if (!S_ISREG(st.st_mode)) {
      Die("unpacking created something that is not a file or folder", path);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& box = Sandbox();
  const std::string package = box + "/job.tar.gz";
  const std::string dest = box + "/dest";
  FILE* f = std::fopen(package.c_str(), "wb");
  if (f == nullptr) Die("create", package);
  if (size > 0 && std::fwrite(data, 1, size, f) != size) Die("write", package);
  std::fclose(f);

  (void)velk::AnalyzeTarFile(package);

  mkdir(dest.c_str(), 0755);
  // Unpacking prints a line per skipped entry; keep the fuzzer's output clean.
  std::FILE* out = std::freopen("/dev/null", "w", stdout);
  (void)out;
  (void)velk::UntarGz(package, dest);
  for (const std::string& name : Names(box)) {
    if (name != "job.tar.gz" && name != "dest")
      Die("unpacking wrote outside its destination", name);
  }
  CheckOnlyFilesAndFolders(dest, 0);
  if (velk::Error err = velk::RemoveAll(dest); !err.ok()) Die("remove", err.message());
  return 0;
}
