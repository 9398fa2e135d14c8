/*
 * Keeps the history file and an in-memory list of its entries in step. Open creates and reads the
 * file and counts every line it holds in file_lines_, then Add appends one line at a time and
 * raises that count. When the file would hold more than the limit, both rewrite it whole from
 * entries_ through writeEntries.
 */
#include "vkc/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "common/fd.h"

namespace velk::vkc {
namespace {

bool isBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// The text goes to path + ".tmp", which is renamed over path only after the write and close
// succeed; a write, close or rename failure unlinks the temporary file.
Error writeEntries(const std::string& path, const std::vector<std::string>& entries) {
  std::string tmp = path + ".tmp";
  Result<Fd> fd = OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!fd) return fd.error();
  // The mode given to O_CREAT applies only to a new file, so an existing file is set to 0600 here.
  if (::fchmod(fd->get(), 0600) != 0) return Error::Sys(errno, "chmod", tmp);
  std::string text;
  for (const std::string& e : entries) text += e + "\n";
  Error err = WriteAll(fd->get(), text, "write " + tmp);
  if (err.ok()) err = fd->Close();
  if (err.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) err = Error::Sys(errno, "rename", tmp);
  if (!err.ok()) ::unlink(tmp.c_str());
  return err;
}

}  // namespace

Result<History> History::Open(std::string path, size_t limit) {
  History h(std::move(path), limit);
  {
    // Creating it up front reports an unusable history file before the first
    // prompt rather than after the first command.
    Result<Fd> fd = OpenFile(h.path_, O_RDONLY | O_CREAT, 0600);
    if (!fd) return fd.error();
  }
  Result<std::string> text = ReadWholeFile(h.path_);
  if (!text) return text.error();

  size_t lines = 0;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline still counts: "a\nb" is two lines, "a\n" is one.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    ++lines;
    if (!isBlank(line) && line.size() <= kHistoryLineLimit) h.entries_.emplace_back(line);
  }
  if (h.entries_.size() > limit)
    h.entries_.erase(h.entries_.begin(), h.entries_.end() - static_cast<ptrdiff_t>(limit));
  h.file_lines_ = lines;
  // Blank and overlong lines count too, so a file full of them is rewritten even when few entries
  // survive.
  if (lines > limit) {
    Error err = writeEntries(h.path_, h.entries_);
    if (!err.ok()) return err;
    h.file_lines_ = h.entries_.size();
  }
  return h;
}

Result<bool> History::Add(std::string_view line) {
  if (isBlank(line) || line.size() > kHistoryLineLimit) return false;
  // Only a repeat of the entry just before is skipped; earlier duplicates stay.
  if (!entries_.empty() && entries_.back() == line) return false;
  entries_.emplace_back(line);
  if (entries_.size() > limit_) entries_.erase(entries_.begin());

  // With limit 500 and file_lines_ at 500, the file is rewritten with the 500 kept entries and the
  // count stays 500, so every later Add rewrites it as well.
  if (file_lines_ >= limit_) {
    Error err = writeEntries(path_, entries_);
    if (!err.ok()) return err;
    file_lines_ = entries_.size();
    return true;
  }
  Result<Fd> fd = OpenFile(path_, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) return fd.error();
  if (::fchmod(fd->get(), 0600) != 0) return Error::Sys(errno, "chmod", path_);
  std::string text = std::string(line) + "\n";
  Error err = WriteAll(fd->get(), text, "write " + path_);
  if (err.ok()) err = fd->Close();
  if (!err.ok()) return err;
  // The count rises only after a successful close; after an error the entry stays in memory but is
  // not counted.
  ++file_lines_;
  return true;
}

}  // namespace velk::vkc
