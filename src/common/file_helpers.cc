#include "common/file_helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "common/fd.h"

namespace velk {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

struct DirEntry {
  std::string name;
  unsigned char type;  // d_type; DT_UNKNOWN when the file system does not say
};

// Reads every entry of the open directory `fd` except "." and "..". `fd`
// stays open and owned by the caller; the listing reads a duplicate.
Result<std::vector<DirEntry>> ReadEntries(int fd, const std::string& path) {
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

std::string Join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Removes everything inside the open directory `dirfd` (shown as `path` in
// errors). Entries are listed first and removed afterwards, so removal never
// races the directory read. Subdirectories are opened with O_NOFOLLOW
// relative to their parent: a directory swapped for a symbolic link during
// the walk fails to open instead of leading the walk elsewhere.
Error RemoveContents(int dirfd, const std::string& path) {
  auto entries = ReadEntries(dirfd, path);
  if (!entries) return entries.error();
  Error first;
  for (const DirEntry& e : *entries) {
    const char* name = e.name.c_str();
    if (e.type != DT_DIR) {
      if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) continue;
      // Linux answers EISDIR for a directory whose type was not known.
      if (errno != EISDIR) {
        if (first.ok()) first = Error::Sys(errno, "unlink", Join(path, e.name));
        continue;
      }
    }
    std::string child_path = Join(path, e.name);
    int child = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      if (errno != ENOENT && first.ok()) first = Error::Sys(errno, "open", child_path);
      continue;
    }
    Fd child_fd(child);
    Error err = RemoveContents(child_fd.get(), child_path);
    if (!err.ok() && first.ok()) first = err;
    child_fd = Fd();
    if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT && first.ok()) {
      first = Error::Sys(errno, "rmdir", child_path);
    }
  }
  return first;
}

std::string_view LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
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
  auto entries = ReadEntries(fd.get(), dir);
  if (!entries) return entries.error();
  std::vector<std::string> names;
  for (DirEntry& e : *entries) {
    mode_t kind = DTTOIF(e.type);
    if (e.type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed since the read
        return Error::Sys(errno, "lstat", Join(dir, e.name));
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

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t leading_dotdots = 0;  // ".." elements a relative path cannot drop
  size_t at = 0;
  while (at < path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.size() > leading_dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++leading_dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace velk
