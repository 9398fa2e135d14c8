#include "vkc/get_config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

namespace velk::vkc {
namespace {

class ConfigTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vkc-getconfig-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    std::filesystem::remove_all(dir_);
  }

  static std::string read(const std::string& path) {
    Result<std::string> text = ReadWholeFile(path);
    return text.ok() ? *text : "<unreadable>";
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
  }
  void expectTemporary(const ConfigTarget& t) {
    EXPECT_TRUE(t.temporary);
    EXPECT_TRUE(std::regex_match(t.path, std::regex(dir_ + "/temp-config-[0-9]+"))) << t.path;
    EXPECT_EQ(modeOf(t.path), S_IFREG | 0600);
  }

  std::string dir_;
  mode_t old_umask_ = 0;
};

TEST_F(ConfigTargetTest, UsesTheLastElementOfTheName) {
  const std::pair<std::string, std::string> cases[] = {
      {"job.json5", "job.json5"},
      {"users/x/job.json5", "job.json5"},
      {"/abs/pkg.tar.gz", "pkg.tar.gz"},
      {"dir/name/", "name"},
  };
  for (const auto& [name, file] : cases) {
    Result<ConfigTarget> t = openConfigTarget(dir_, name);
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t->path, dir_ + "/" + file);
    EXPECT_FALSE(t->temporary);
    EXPECT_EQ(modeOf(t->path), S_IFREG | 0644);
  }
}

TEST_F(ConfigTargetTest, TruncatesAnExistingRegularFile) {
  std::string path = dir_ + "/job.json5";
  {
    Result<Fd> fd = OpenFile(path, O_WRONLY | O_CREAT, 0644);
    ASSERT_TRUE(fd.ok());
    ASSERT_TRUE(WriteAll(fd->get(), "old content").ok());
  }
  Result<ConfigTarget> t = openConfigTarget(dir_, "job.json5");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->path, path);
  ASSERT_TRUE(WriteAll(t->fd.get(), "new").ok());
  EXPECT_EQ(read(path), "new");
}

TEST_F(ConfigTargetTest, NoUsableNameFallsBackToATempFile) {
  for (const char* name : {"", ".", "..", "/", "a/.."}) {
    Result<ConfigTarget> t = openConfigTarget(dir_, name);
    ASSERT_TRUE(t.ok()) << name;
    expectTemporary(*t);
  }
}

TEST_F(ConfigTargetTest, NeverWritesThroughALinkOrIntoANonRegularFile) {
  std::string victim = dir_ + "/victim";
  {
    Result<Fd> fd = OpenFile(victim, O_WRONLY | O_CREAT, 0644);
    ASSERT_TRUE(fd.ok());
    ASSERT_TRUE(WriteAll(fd->get(), "keep me").ok());
  }
  ASSERT_EQ(::symlink(victim.c_str(), (dir_ + "/link.json5").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "/nowhere").c_str(), (dir_ + "/dangling.json5").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/fifo.json5").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir((dir_ + "/dir.json5").c_str(), 0755), 0);

  for (const char* name : {"link.json5", "dangling.json5", "fifo.json5", "dir.json5"}) {
    Result<ConfigTarget> t = openConfigTarget(dir_, name);
    ASSERT_TRUE(t.ok()) << name;
    expectTemporary(*t);
  }
  EXPECT_EQ(read(victim), "keep me");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/nowhere"));
  EXPECT_TRUE(S_ISFIFO(modeOf(dir_ + "/fifo.json5")));
}

TEST_F(ConfigTargetTest, FailsOnlyWhenNoTempFileCanBeMade) {
  Result<ConfigTarget> t = openConfigTarget(dir_ + "/missing", "job.json5");
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().Is(ENOENT)) << t.error().message();
}

}  // namespace
}  // namespace velk::vkc
