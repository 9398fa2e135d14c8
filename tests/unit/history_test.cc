#include "vkc/history.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/fd.h"
#include "temp_dir.h"

namespace velk::vkc {
namespace {

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    path_ = dir_ + "/history";
  }

  void write(const std::string& text) {
    Result<Fd> fd = OpenFile(path_, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(fd.ok());
    ASSERT_TRUE(WriteAll(fd->get(), text).ok());
  }
  unsigned mode() {
    struct stat st {};
    return ::stat(path_.c_str(), &st) == 0 ? st.st_mode & 0777 : 07777;
  }
  std::string contents() {
    Result<std::string> text = ReadWholeFile(path_);
    return text.ok() ? *text : "<unreadable>";
  }

  ::velk::testing::TempDir tmp_;
  std::string dir_, path_;
};

TEST_F(HistoryTest, CreatesMissingFileForTheUserAlone) {
  mode_t old = ::umask(0);
  Result<History> h = History::Open(path_);
  ::umask(old);
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_TRUE(h->entries().empty());
  EXPECT_EQ(mode(), 0600u);
  EXPECT_EQ(contents(), "");
}

TEST_F(HistoryTest, AnExistingFileIsTightenedOnTheNextWrite) {
  write("list\n");
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  Result<History> h = History::Open(path_);
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(h->Add("url http://user:secret@host/").ok());
  EXPECT_EQ(mode(), 0600u);
}

TEST_F(HistoryTest, StaysBoundedWhileTheSessionRuns) {
  Result<History> h = History::Open(path_, 3);
  ASSERT_TRUE(h.ok());
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(h->Add("cmd " + std::to_string(i)).ok());
    std::string text = contents();
    EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 3) << i;
  }
  EXPECT_EQ(contents(), "cmd 47\ncmd 48\ncmd 49\n");
  EXPECT_EQ(mode(), 0600u);
  // An overlong line is not kept, in the file or from it.
  Result<bool> stored = h->Add(std::string(kHistoryLineLimit + 1, 'x'));
  ASSERT_TRUE(stored.ok());
  EXPECT_FALSE(*stored);
  write("ok\n" + std::string(kHistoryLineLimit + 1, 'y') + "\n");
  Result<History> again = History::Open(path_, 3);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->entries(), std::vector<std::string>{"ok"});
}

TEST_F(HistoryTest, AppendsEachLineButNotBlanksOrRepeats) {
  Result<History> h = History::Open(path_);
  ASSERT_TRUE(h.ok());
  struct Step {
    std::string line;
    bool stored;
  } const steps[] = {
      {"list", true},  {"list", false}, {"", false},    {"   ", false},
      {"sid 5", true}, {"list", true},  {"List", true}, {" list", true},
  };
  for (const Step& s : steps) {
    Result<bool> r = h->Add(s.line);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, s.stored) << "'" << s.line << "'";
  }
  EXPECT_EQ(contents(), "list\nsid 5\nlist\nList\n list\n");
  EXPECT_EQ(h->entries(), (std::vector<std::string>{"list", "sid 5", "list", "List", " list"}));
}

TEST_F(HistoryTest, LoadsNonBlankLinesAndRepeatCheckSpansSessions) {
  write("list\n\n   \nsid 5\nhelp");
  Result<History> h = History::Open(path_);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->entries(), (std::vector<std::string>{"list", "sid 5", "help"}));
  EXPECT_EQ(contents(), "list\n\n   \nsid 5\nhelp");  // 5 lines: left as it is
  EXPECT_FALSE(*h->Add("help"));
}

TEST_F(HistoryTest, KeepsTheLast500AndRewritesALongerFile) {
  std::string text;
  for (int i = 1; i <= 600; ++i) text += "cmd " + std::to_string(i) + "\n" + (i % 100 ? "" : "\n");
  write(text);
  Result<History> h = History::Open(path_);
  ASSERT_TRUE(h.ok());
  ASSERT_EQ(h->entries().size(), 500u);
  EXPECT_EQ(h->entries().front(), "cmd 101");
  EXPECT_EQ(h->entries().back(), "cmd 600");
  std::string want;
  for (int i = 101; i <= 600; ++i) want += "cmd " + std::to_string(i) + "\n";
  EXPECT_EQ(contents(), want);

  ASSERT_TRUE(*h->Add("cmd 601"));
  EXPECT_EQ(h->entries().size(), 500u);
  EXPECT_EQ(h->entries().front(), "cmd 102");
}

TEST_F(HistoryTest, RewritesOnlyWhenTheFileHasMoreLinesThanTheLimit) {
  write("x0\nx1\n\nx3");  // 4 lines at a limit of 4: left alone
  Result<History> h = History::Open(path_, 4);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->entries(), (std::vector<std::string>{"x0", "x1", "x3"}));
  EXPECT_EQ(contents(), "x0\nx1\n\nx3");

  write("x0\nx1\n\nx3\nx4\n");  // 5 lines: rewritten with the entries
  h = History::Open(path_, 4);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(contents(), "x0\nx1\nx3\nx4\n");
}

TEST_F(HistoryTest, UnusableFileIsAnError) {
  ASSERT_EQ(::mkdir(path_.c_str(), 0755), 0);  // a directory where the file should be
  Result<History> h = History::Open(path_);
  ASSERT_FALSE(h.ok());
  EXPECT_TRUE(h.error().Is(EISDIR)) << h.error().message();
}

}  // namespace
}  // namespace velk::vkc
