// File-system helpers shared by both programs: the one directory reader,
// listing the files of a directory, and removing a tree.
//
// Thread rules: every function is safe to call concurrently; none changes
// the working directory or any other process-wide state. Errors read like
// "open <path>: no such file or directory" and carry the errno as kind.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace velk {

// One entry of a directory as the directory read reports it.
struct DirEntry {
  std::string name;    // last path element only
  unsigned char type;  // d_type (DT_REG, DT_DIR, ...); DT_UNKNOWN when the file system does not say
};

// Every entry of the directory `dir` except "." and "..", in the order the
// directory read delivers them (not sorted). Errors: "open <dir>: <cause>"
// (ENOENT, ENOTDIR, EACCES, ...), "readdirent <dir>: <cause>"; nothing is
// returned of a read that failed half-way.
Result<std::vector<DirEntry>> ReadDirEntries(const std::string& dir);
// The same for the open directory `fd`, named `path` in errors. `fd` stays
// open and the caller's; the read goes through a duplicate.
Result<std::vector<DirEntry>> ReadDirEntries(int fd, const std::string& path);

// The names of ReadDirEntries(dir), sorted bytewise.
Result<std::vector<std::string>> ReadDirNames(const std::string& dir);

// The names (last path element only) of every entry of `dir` that is not a
// directory: regular files, symbolic links (whatever they point at) and any
// other kind, in the order the directory read delivers them (not sorted).
// Subdirectories are neither listed nor entered. A missing `dir` gives an
// empty list and no error; any other failure to open or read it is returned
// (ENOTDIR when `dir` is not a directory, EACCES, ...).
Result<std::vector<std::string>> GetFilenamesInDir(const std::string& dir);

// The names of the regular files directly in `dir` (no symbolic links, no
// other kinds), in directory order. Unlike GetFilenamesInDir, a missing
// `dir` is an error (ENOENT).
Result<std::vector<std::string>> ListRegularFiles(const std::string& dir);

// Removes `path` and, when it is a directory, everything below it. Symbolic
// links are removed as links and never followed, so nothing outside the
// tree is touched even when links inside point out of it. A missing `path`
// is no error. On failure it goes on removing what it can and returns the
// first error. A path whose last element is "." or ".." is refused with
// EINVAL before anything is removed.
Error RemoveAll(const std::string& path);

}  // namespace velk
