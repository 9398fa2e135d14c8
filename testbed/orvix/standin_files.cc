#include "testbed/orvix/standin_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>

#include "common/fd.h"

namespace velk::standin {

Error WriteLines(const std::string& path, const std::vector<std::string>& lines) {
  auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return fd.error();
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  if (Error err = WriteAll(fd->get(), text, "write " + path); !err.ok()) return err;
  return fd->Close().Wrap(path);
}

Result<std::string> ExecutableDir() {
  char exe[PATH_MAX];
  // readlink does not terminate the buffer, so n builds the string; /opt/x/simulator gives /opt/x.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n < 0) return Error::Sys(errno, "readlink", "/proc/self/exe");
  std::string path(exe, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

}  // namespace velk::standin
