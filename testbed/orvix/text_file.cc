/*
 * Writes a list of lines to a file, created or truncated, in one write.
 */
#include "testbed/orvix/text_file.h"

#include <fcntl.h>

#include "common/fd.h"

namespace velk::standin {

Error WriteLines(const std::string& path, const std::vector<std::string>& lines) {
  auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return fd.error();
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  if (Error err = WriteAll(fd->get(), text, "write " + path); !err.ok()) return err;
  // The close is checked, and its error is prefixed with the path.
  return fd->Close().Wrap(path);
}

}  // namespace velk::standin
