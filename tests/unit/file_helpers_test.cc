/*
 * Tests for GetFilenamesInDir and RemoveAll, run in a fresh TempDir per test. GetFilenamesInDir
 * gives the names of the non-directory entries of one directory, in the order the directory read
 * returns them. A missing directory gives an empty list, and other failures come back as an
 * errno-carrying Error. RemoveAll deletes a tree without following links. It refuses "." and ".."
 * paths, copes with depth beyond the descriptor limit, and reports an entry it cannot delete while
 * still removing the rest.
 */
#include "common/file_helpers.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace velk {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::velk::testing::Exists;
using ::velk::testing::ReadFile;
using ::velk::testing::RunShell;
using ::velk::testing::ShellQuote;
using ::velk::testing::TempDir;
using ::velk::testing::WriteFile;

// Only text that ends in '\n' becomes a line, and a trailing piece without one is dropped: "a\nb"
// gives {"a"}, and "" gives an empty vector. find's output ends every name with '\n', so nothing
// is lost here.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

// A directory that does not exist counts as an empty one, not as a failure.
TEST(GetFilenamesInDir, MissingDirectoryIsAnEmptyList) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  auto names = GetFilenamesInDir(tmp / "no-such-dir");
  ASSERT_TRUE(names.ok()) << names.error().message();
  EXPECT_THAT(*names, IsEmpty());
}

// The only entries are directories, so the list is empty and the file inside data/ is not reached.
TEST(GetFilenamesInDir, SubdirectoriesAreNeitherListedNorEntered) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  ASSERT_EQ(mkdir((tmp / "data").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tmp / "empty").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(tmp / "data/orvixdb.csv", "a,b\n"));
  auto names = GetFilenamesInDir(tmp.path());
  ASSERT_TRUE(names.ok()) << names.error().message();
  EXPECT_THAT(*names, IsEmpty());
}

// Hidden files, symlinks (even ones naming a directory or nothing), and a fifo all count as
// non-directories and are listed.
TEST(GetFilenamesInDir, ListsEveryNonDirectoryInDirectoryOrder) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  ASSERT_EQ(mkdir((tmp / "data").c_str(), 0755), 0);
  for (const char* name : {"job.json5", "finrep.csv", "sim.log", "b", "a", ".hidden"}) {
    ASSERT_TRUE(WriteFile(tmp / name, name));
  }
  ASSERT_EQ(symlink("data", (tmp / "link-to-dir").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (tmp / "dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);

  auto names = GetFilenamesInDir(tmp.path());
  ASSERT_TRUE(names.ok()) << names.error().message();
  EXPECT_THAT(*names, UnorderedElementsAre("job.json5", "finrep.csv", "sim.log", "b", "a",
                                           ".hidden", "link-to-dir", "dangling", "fifo"));
  // find(1) prints in the order the directory read delivers, and -type d
  // does not follow links.
  std::string listed = RunShell("find " + ShellQuote(tmp.path()) +
                                " -mindepth 1 -maxdepth 1 ! -type d -printf '%f\\n'");
  // Exact equality with find's output checks the order as well as the set matched above.
  EXPECT_EQ(*names, SplitLines(listed));
}

TEST(GetFilenamesInDir, OtherFailuresAreReturned) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  ASSERT_TRUE(WriteFile(tmp / "plain", "x"));
  // A regular file given as the directory fails with ENOTDIR, and the message names the open call
  // and the path.
  auto names = GetFilenamesInDir(tmp / "plain");
  ASSERT_FALSE(names.ok());
  EXPECT_TRUE(names.error().Is(ENOTDIR));
  EXPECT_EQ(names.error().message(), "open " + (tmp / "plain") + ": not a directory");

  // A missing parent is a missing directory too.
  auto missing = GetFilenamesInDir(tmp / "no/such/dir");
  ASSERT_TRUE(missing.ok());
  EXPECT_THAT(*missing, IsEmpty());
}

// The tree mixes nested directories, a restrictive 0700 level, links leading out of the tree and a
// fifo. Only the tree may disappear.
TEST(RemoveAll, RemovesATreeButNothingItsLinksPointAt) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  // Outside the tree: a directory and a file that links inside point at.
  ASSERT_EQ(mkdir((tmp / "outside").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(tmp / "outside/keep.txt", "keep"));
  ASSERT_TRUE(WriteFile(tmp / "keep-file", "keep"));

  std::string tree = tmp / "sim";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/data").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/data/deeper").c_str(), 0700), 0);
  ASSERT_TRUE(WriteFile(tree + "/job.json5", "{}"));
  ASSERT_TRUE(WriteFile(tree + "/data/deeper/x.csv", "1"));
  ASSERT_EQ(symlink((tmp / "outside").c_str(), (tree + "/data/to-dir").c_str()), 0);
  ASSERT_EQ(symlink((tmp / "keep-file").c_str(), (tree + "/to-file").c_str()), 0);
  ASSERT_EQ(mkfifo((tree + "/fifo").c_str(), 0600), 0);

  // Success means every entry went, and the link targets outside are checked afterwards to show
  // none was followed.
  Error err = RemoveAll(tree);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(Exists(tree));
  EXPECT_EQ(ReadFile(tmp / "outside/keep.txt"), "keep");
  EXPECT_EQ(ReadFile(tmp / "keep-file"), "keep");
}

TEST(RemoveAll, SinglesAndMissing) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  ASSERT_EQ(mkdir((tmp / "target").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(tmp / "target/inside", "x"));
  ASSERT_EQ(symlink("target", (tmp / "link").c_str()), 0);
  ASSERT_TRUE(WriteFile(tmp / "file", "x"));

  EXPECT_TRUE(RemoveAll(tmp / "link").ok());  // the link goes, not what it names
  EXPECT_FALSE(Exists(tmp / "link"));
  EXPECT_EQ(ReadFile(tmp / "target/inside"), "x");

  EXPECT_TRUE(RemoveAll(tmp / "file").ok());
  EXPECT_FALSE(Exists(tmp / "file"));

  EXPECT_TRUE(RemoveAll(tmp / "missing").ok());
  EXPECT_TRUE(RemoveAll(tmp / "missing/below").ok());
  // An empty path is treated like a missing one and succeeds.
  EXPECT_TRUE(RemoveAll("").ok());
}

TEST(RemoveAll, RefusesDotAndDotDot) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  ASSERT_TRUE(WriteFile(tmp / "keep", "x"));
  // Each spelling ends in "." or "..", including one with a trailing slash. Each is refused with
  // EINVAL before anything is removed, as the keep file shows.
  for (const std::string& path : {tmp / ".", tmp / "..", tmp.path() + "/./", std::string(".")}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(RemoveAll(path).Is(EINVAL));
  }
  EXPECT_EQ(ReadFile(tmp / "keep"), "x");
}

TEST(RemoveAll, DeepTree) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  std::string path = tmp / "top";
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  // 100 levels, each holding a file, so every directory must be emptied before it can go.
  for (int i = 0; i < 100; ++i) {
    path += "/d";
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(path + "/f", "x"));
  }
  EXPECT_TRUE(RemoveAll(tmp / "top").ok());
  EXPECT_FALSE(Exists(tmp / "top"));
}

// A package can nest folders far deeper than the descriptors a process may
// hold: removal must not need one per level (nor starve the process's
// sockets while it runs).
TEST(RemoveAll, TreeDeeperThanTheDescriptorLimit) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  ASSERT_EQ(mkdir((tmp / "top").c_str(), 0755), 0);
  int dir = open((tmp / "top").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // 1500 levels against a descriptor limit of 256 below, so a walk holding one descriptor per
  // level would run out.
  constexpr int kDepth = 1500;
  // The tree is built by openat from the previous level's descriptor, holding at most two
  // descriptors at once, so no path string ever grows with the depth.
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(mkdirat(dir, "d", 0755), 0) << i;
    int file = openat(dir, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    close(file);
    int next = openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    close(dir);
    dir = next;
  }
  close(dir);

  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = 256;  // far fewer than the depth, enough for the test's own
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  Error err = RemoveAll(tmp / "top");
  // The saved limit is restored before any check, so a failure here cannot leave later tests with
  // the lowered limit.
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(Exists(tmp / "top"));
}

// An entry that cannot be removed is reported; the walk still comes back up
// past it and removes everything else.
TEST(RemoveAll, EntriesThatCannotGoAreReportedAndTheRestRemoved) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  std::filesystem::create_directories(tmp / "top/a/b");
  std::filesystem::create_directories(tmp / "top/a/c");
  ASSERT_TRUE(WriteFile(tmp / "top/a/b/stuck", "x"));
  ASSERT_TRUE(WriteFile(tmp / "top/a/c/free", "x"));
  ASSERT_TRUE(WriteFile(tmp / "top/z", "x"));
  // Setting the immutable flag needs privilege and file-system support; when chattr fails the test
  // skips instead of failing.
  if (system(("chattr +i " + (tmp / "top/a/b/stuck") + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no immutable files on this file system";
  }
  Error err = RemoveAll(tmp / "top");
  (void)system(("chattr -i " + (tmp / "top/a/b/stuck")).c_str());
  // The first failure's errno comes back, and the sibling directory c and the file z are still
  // removed.
  EXPECT_TRUE(err.Is(EPERM)) << err.message();
  EXPECT_TRUE(Exists(tmp / "top/a/b/stuck"));
  EXPECT_FALSE(Exists(tmp / "top/a/c"));
  EXPECT_FALSE(Exists(tmp / "top/z"));
}

}  // namespace
}  // namespace velk
