/*
 * Table tests for the path helpers, each feeding a list of inputs through one function and naming
 * the input in any failure message. The cases pin down the edge inputs: the empty path, the root,
 * repeated slashes, trailing slashes and dot segments.
 */
#include "common/path.h"

#include <gtest/gtest.h>

namespace velk {
namespace {

// One input and its expected result, shared by the tables that test a single-argument function.
struct Case {
  const char* path;
  const char* want;
};

TEST(JoinPath, PutsOneSeparatorBetween) {
  struct JoinCase {
    const char* dir;
    const char* name;
    const char* want;
  };
  // A separator is added only when dir is non-empty and does not already end in '/', so "a//"
  // keeps both slashes, and an empty name still gets one: "a" + "" gives "a/".
  const JoinCase cases[] = {
      {"a", "b", "a/b"},    {"a/", "b", "a/b"}, {"/", "b", "/b"},      {"", "b", "b"},
      {"a//", "b", "a//b"}, {"a", "", "a/"},    {"a", "b/c", "a/b/c"}, {"", "", ""},
  };
  for (const JoinCase& c : cases) {
    EXPECT_EQ(JoinPath(c.dir, c.name), c.want) << '"' << c.dir << "\" + \"" << c.name << '"';
  }
}

TEST(StripTrailingSlashes, KeepsOneSlashOfTheRoot) {
  const Case cases[] = {
      {"a/b//", "a/b"}, {"a", "a"}, {"/", "/"}, {"///", "/"}, {"", ""}, {"/a/", "/a"},
  };
  for (const Case& c : cases) EXPECT_EQ(StripTrailingSlashes(c.path), c.want) << c.path;
}

TEST(BaseName, TakesWhatFollowsTheLastSlash) {
  const Case cases[] = {
      {"a/b.c", "b.c"}, {"b", "b"}, {"a/b/", ""}, {"/", ""}, {"", ""}, {"/x", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(BaseName(c.path), c.want) << c.path;
}

// Unlike BaseName, "a/b/" gives "b" here, while a path made only of slashes still gives the empty
// string.
TEST(LastElement, IgnoresTrailingSlashes) {
  const Case cases[] = {
      {"a/b/", "b"}, {"a/b", "b"}, {"b", "b"}, {"b//", "b"}, {"/", ""}, {"///", ""}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LastElement(c.path), c.want) << c.path;
}

// The empty path names ".", and any run of slashes alone names the root "/".
TEST(PathBase, NamesTheEmptyPathAndTheRoot) {
  const Case cases[] = {
      {"/tmp/job.tar.gz", "job.tar.gz"},
      {"job.json5", "job.json5"},
      {"a/b/", "b"},
      {"/", "/"},
      {"", "."},
      {"///", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(PathBase(c.path), c.want) << c.path;
}

TEST(DirName, TakesWhatPrecedesTheLastSlash) {
  const Case cases[] = {
      {"a/b", "a"}, {"/b", "/"}, {"b", "."}, {"a/b/", "a/b"}, {"", "."}, {"/a/b/c", "/a/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(DirName(c.path), c.want) << c.path;
}

// A dot in a directory name does not count, and a trailing slash leaves no extension: "dir.json5/"
// gives "".
TEST(Extension, StartsAtTheLastDotOfTheLastElement) {
  const Case cases[] = {
      {"a/b.tar.gz", ".gz"},   {"a.d/b", ""}, {".json5", ".json5"}, {"b.", "."}, {"dir.json5/", ""},
      {"x/c.json5", ".json5"}, {"", ""},      {"noext", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Extension(c.path), c.want) << c.path;
}

// Cleaning is lexical: ".." cancels the element before it, stays when a relative path has nothing
// left to cancel ("a/../../x" gives "../x"), and is dropped at the root ("/../x" gives "/x").
TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"a", "a"},
      {"./config.json5", "config.json5"},
      {"data/", "data"},
      {"a//b/./c/", "a/b/c"},
      {"a/../b", "b"},
      {"a/b/../..", "."},
      {"..", ".."},
      {"../x", "../x"},
      {"a/../../x", "../x"},
      {"../../a/..", "../.."},
      {"/", "/"},
      {"//a", "/a"},
      {"/../x", "/x"},
      {"/a/b/../../..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << "input " << c.in;
}

}  // namespace
}  // namespace velk
