// Helpers for archive tests: a private directory per test, archives made by
// GNU tar or, for entries GNU tar will not write, by libarchive, and a
// capture of standard output.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "temp_dir.h"

namespace velk::testing {

// One entry of an archive written by WriteRawTarGz.
struct RawEntry {
  std::string name;
  mode_t type = AE_IFREG;  // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFCHR, ...
  std::string content;     // regular files
  std::string link;        // symbolic link target, or hard link target when `hardlink`
  bool hardlink = false;
};

inline RawEntry File(std::string name, std::string content) {
  return RawEntry{std::move(name), AE_IFREG, std::move(content), "", false};
}
inline RawEntry Dir(std::string name) { return RawEntry{std::move(name), AE_IFDIR, "", "", false}; }
inline RawEntry Symlink(std::string name, std::string target) {
  return RawEntry{std::move(name), AE_IFLNK, "", std::move(target), false};
}
inline RawEntry Hardlink(std::string name, std::string target) {
  return RawEntry{std::move(name), AE_IFREG, "", std::move(target), true};
}
// A device or fifo: AE_IFCHR, AE_IFBLK, AE_IFIFO.
inline RawEntry Special(std::string name, mode_t type) {
  return RawEntry{std::move(name), type, "", "", false};
}

// Writes `entries` as a gzip-compressed ustar archive, names exactly as given.
inline bool WriteRawTarGz(const std::string& path, const std::vector<RawEntry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  bool ok = archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK;
  for (const RawEntry& r : entries) {
    if (!ok) break;
    struct archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, r.name.c_str());
    archive_entry_set_filetype(e, r.type);
    archive_entry_set_perm(e, r.type == AE_IFDIR ? 0755 : 0644);
    if (r.hardlink) {
      archive_entry_copy_hardlink(e, r.link.c_str());
    } else if (r.type == AE_IFLNK) {
      archive_entry_copy_symlink(e, r.link.c_str());
    }
    if (r.type == AE_IFCHR || r.type == AE_IFBLK) archive_entry_set_rdev(e, makedev(1, 3));
    archive_entry_set_size(e, r.type == AE_IFREG && !r.hardlink ? r.content.size() : 0);
    ok = archive_write_header(a, e) == ARCHIVE_OK;
    if (ok && r.type == AE_IFREG && !r.content.empty()) {
      ok = archive_write_data(a, r.content.data(), r.content.size()) ==
           static_cast<la_ssize_t>(r.content.size());
    }
    archive_entry_free(e);
  }
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
}

// The member names of the gzip-compressed tar `path`, as GNU tar lists them.
inline std::vector<std::string> TarList(const std::string& path) {
  int status = -1;
  std::string out = RunShell("tar -tzf " + ShellQuote(path) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  std::vector<std::string> names;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    names.push_back(out.substr(start, nl - start));
  }
  return names;
}

// A test with its own directory, a known umask and GNU tar at hand.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    old_umask_ = ::umask(022);
    src_ = tmp_ / "src";
    dest_ = tmp_ / "dest";
    ASSERT_EQ(::mkdir(src_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dest_.c_str(), 0755), 0);
  }
  void TearDown() override { ::umask(old_umask_); }

  // Creates src/<name> with `content`, making parent folders as needed.
  void Put(const std::string& name, const std::string& content = "x") {
    ASSERT_EQ(RunStatus("mkdir -p \"$(dirname " + ShellQuote(src_ + "/" + name) + ")\""), 0);
    ASSERT_TRUE(WriteFile(src_ + "/" + name, content)) << name;
  }
  void PutDir(const std::string& name) {
    ASSERT_EQ(RunStatus("mkdir -p " + ShellQuote(src_ + "/" + name)), 0);
  }

  // Runs GNU tar in src to write tmp/<archive>; `args` are the tar options
  // and names after -czf. Returns the archive's path.
  std::string Tar(const std::string& archive, const std::string& args) {
    std::string path = tmp_ / archive;
    int status = RunStatus("tar -C " + ShellQuote(src_) + " -czf " + ShellQuote(path) + " " + args);
    EXPECT_EQ(status, 0) << "tar " << args;
    return path;
  }

  static int RunStatus(const std::string& command) {
    int status = -1;
    RunShell(command + " 2>&1", &status);
    return status;
  }

  TempDir tmp_;
  std::string src_, dest_;
  mode_t old_umask_ = 022;
};

}  // namespace velk::testing
