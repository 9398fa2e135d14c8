#include "vkc/get_config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <random>

namespace velk::vkc {
namespace {

// The last element of a slash-separated path, ignoring trailing slashes.
std::string_view lastElement(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  size_t slash = name.find_last_of('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Opens `path` for writing only if it is (or becomes) a regular file of its
// own: O_NOFOLLOW refuses a link as the last element, O_NONBLOCK keeps a
// FIFO without a reader from stalling the open, and fstat rejects whatever
// else opened.
Result<Fd> openRegularForWrite(const std::string& path) {
  Result<Fd> fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Error::Sys(errno, "fstat", path);
  if (!S_ISREG(st.st_mode)) return Error(EINVAL, "open " + path + ": not a regular file");
  int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Result<ConfigTarget> createTempConfig(const std::string& dir) {
  std::random_device seed;
  std::mt19937 rng(seed());
  Error last;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = dir + "/temp-config-" + std::to_string(rng());
    Result<Fd> fd = OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd) return ConfigTarget{std::move(*fd), path, true};
    last = fd.error();
    if (!last.Is(EEXIST)) break;
  }
  return last;
}

}  // namespace

Result<ConfigTarget> openConfigTarget(const std::string& dir,
                                      std::string_view simulation_filename) {
  std::string_view base = lastElement(simulation_filename);
  if (!base.empty() && base != "." && base != ".." && base != "/") {
    std::string path = dir + "/" + std::string(base);
    Result<Fd> fd = openRegularForWrite(path);
    if (fd) return ConfigTarget{std::move(*fd), path, false};
  }
  return createTempConfig(dir);
}

}  // namespace velk::vkc
