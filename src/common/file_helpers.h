// File-system helpers shared by both programs: listing the files of a
// directory, removing a tree, and lexical path cleaning.
//
// Thread rules: every function is safe to call concurrently; none changes
// the working directory or any other process-wide state. Errors read like
// "open <path>: no such file or directory" and carry the errno as kind.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velk {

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

// The shortest path naming the same file as `path` by lexical processing
// alone: repeated slashes become one, "." elements go, ".." removes the
// element before it (".." at the start of a relative path stays, ".." right
// after the root goes), a trailing slash goes. "" becomes ".". Symbolic
// links are not consulted.
std::string CleanPath(std::string_view path);

}  // namespace velk
