#include "common/file_helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/fd.h"
#include "common/path.h"

namespace velk {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

}  // namespace

Result<std::vector<DirEntry>> ReadDirEntries(int fd, const std::string& path) {
  int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return Error::Sys(errno, "dup", path);
  DirPtr dir(::fdopendir(dup_fd));
  if (!dir) {
    int err = errno;
    ::close(dup_fd);
    return Error::Sys(err, "fdopendir", path);
  }
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return Error::Sys(errno, "readdirent", path);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), e->d_type});
  }
  return entries;
}

Result<std::vector<DirEntry>> ReadDirEntries(const std::string& dir) {
  int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return Error::Sys(errno, "open", dir);
  Fd fd(raw);
  return ReadDirEntries(fd.get(), dir);
}

Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  auto entries = ReadDirEntries(dir);
  if (!entries) return entries.error();
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (DirEntry& e : *entries) names.push_back(std::move(e.name));
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// One folder of the removal walk: its path (for errors), its identity, and
// the sub-folders still to remove.
struct Level {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> subdirs;
  size_t next = 0;
};

// Removes the non-folders of the open directory `fd` at once and returns
// the level with the names of its sub-folders. The first failure to remove
// an entry goes to `first`; the walk goes on without that entry.
Result<Level> ScanLevel(int fd, const std::string& path, Error& first) {
  Level level;
  level.path = path;
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::Sys(errno, "stat", path);
  level.dev = st.st_dev;
  level.ino = st.st_ino;
  auto entries = ReadDirEntries(fd, path);
  if (!entries) return entries.error();
  for (DirEntry& e : *entries) {
    if (e.type != DT_DIR) {
      if (::unlinkat(fd, e.name.c_str(), 0) == 0 || errno == ENOENT) continue;
      // Linux answers EISDIR for a directory whose type was not known.
      if (errno != EISDIR) {
        if (first.ok()) first = Error::Sys(errno, "unlink", JoinPath(path, e.name));
        continue;
      }
    }
    level.subdirs.push_back(std::move(e.name));
  }
  return level;
}

// Removes everything inside the open directory `dirfd` (shown as `path` in
// errors). The walk holds one descriptor for the folder it is in, never one
// per level, so a tree of any depth is removed within a few descriptors and
// the process's other sockets and files are never starved. Going down opens
// each sub-folder with O_NOFOLLOW relative to its parent (a folder swapped
// for a symbolic link fails instead of leading the walk elsewhere); going
// back up opens ".." and checks it is the very folder we came from, so a
// folder moved during the walk stops it instead of turning it loose on
// another part of the file system.
Error RemoveContents(int dirfd, const std::string& path) {
  int start = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (start < 0) return Error::Sys(errno, "dup", path);
  Fd cur(start);
  Error first;
  std::vector<Level> levels;
  auto root = ScanLevel(cur.get(), path, first);
  if (!root) return root.error();
  levels.push_back(std::move(*root));
  for (;;) {
    Level& top = levels.back();
    if (top.next < top.subdirs.size()) {
      const std::string& name = top.subdirs[top.next++];
      std::string child_path = JoinPath(top.path, name);
      int child =
          ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        if (errno != ENOENT && first.ok()) first = Error::Sys(errno, "open", child_path);
        continue;
      }
      Fd child_fd(child);
      auto level = ScanLevel(child_fd.get(), child_path, first);
      if (!level) {
        if (first.ok()) first = level.error();
        continue;
      }
      cur = std::move(child_fd);
      levels.push_back(std::move(*level));
      continue;
    }
    if (levels.size() == 1) break;
    std::string done = std::move(top.path);
    levels.pop_back();
    const Level& parent = levels.back();
    int up = ::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (up < 0) return Error::Sys(errno, "open", parent.path);
    Fd up_fd(up);
    struct stat st;
    if (::fstat(up_fd.get(), &st) != 0) return Error::Sys(errno, "stat", parent.path);
    if (st.st_dev != parent.dev || st.st_ino != parent.ino) {
      return Error(EBUSY, "remove " + done + ": the folder was moved during the removal");
    }
    cur = std::move(up_fd);
    std::string_view name = LastElement(done);
    if (::unlinkat(cur.get(), std::string(name).c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
        first.ok()) {
      first = Error::Sys(errno, "rmdir", done);
    }
  }
  return first;
}

// The names of the entries of `dir` that `keep` accepts by their lstat
// kind (S_IFREG, S_IFDIR, ...). d_type saves the lstat where the file
// system fills it in.
template <class Keep>
Result<std::vector<std::string>> ListEntries(const std::string& dir, bool missing_is_empty,
                                             Keep keep) {
  int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT && missing_is_empty) return std::vector<std::string>{};
    return Error::Sys(errno, "open", dir);
  }
  Fd fd(raw);
  auto entries = ReadDirEntries(fd.get(), dir);
  if (!entries) return entries.error();
  std::vector<std::string> names;
  for (DirEntry& e : *entries) {
    mode_t kind = DTTOIF(e.type);
    if (e.type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed since the read
        return Error::Sys(errno, "lstat", JoinPath(dir, e.name));
      }
      kind = st.st_mode & S_IFMT;
    }
    if (keep(kind)) names.push_back(std::move(e.name));
  }
  return names;
}

}  // namespace

Result<std::vector<std::string>> GetFilenamesInDir(const std::string& dir) {
  return ListEntries(dir, true, [](mode_t kind) { return kind != S_IFDIR; });
}

Result<std::vector<std::string>> ListRegularFiles(const std::string& dir) {
  return ListEntries(dir, false, [](mode_t kind) { return kind == S_IFREG; });
}

Error RemoveAll(const std::string& path) {
  if (path.empty()) return {};
  std::string_view last = LastElement(path);
  if (last == "." || last == "..") return Error(EINVAL, "remove " + path + ": invalid argument");

  // Files and links go with one call; only directories need the walk.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  int unlink_errno = errno;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Error::Sys(errno, "lstat", path);
  }
  if (!S_ISDIR(st.st_mode)) return Error::Sys(unlink_errno, "unlink", path);

  int raw = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return {};
    return Error::Sys(errno, "open", path);
  }
  Fd fd(raw);
  Error first = RemoveContents(fd.get(), path);
  fd = Fd();
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT && first.ok()) {
    first = Error::Sys(errno, "rmdir", path);
  }
  return first;
}

}  // namespace velk
