/*
 * Tests LoadHomeDirConfig, which reads a JSON5 file named relative to $HOME and applies its
 * settings to an App. The fixture points HOME at a fresh temporary directory and afterwards
 * restores the old value, or unsets it. writeRc writes the config file there. A missing file is
 * reported as ENOENT, and the other failures shown carry the "failed to decode config" prefix.
 */
#include "vkc/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/fd.h"
#include "temp_dir.h"

namespace velk::vkc {
namespace {

// Points HOME at a fresh directory for the test and restores it afterwards.
class LoadHomeDirConfigTest : public ::testing::Test {
 protected:
  // tmp_ is built before SetUp runs, so a failed mkdtemp stops the test here, before HOME is
  // changed.
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    home_ = tmp_.path();
    const char* old = std::getenv("HOME");
    had_home_ = old != nullptr;
    if (had_home_) old_home_ = old;
    ::setenv("HOME", home_.c_str(), 1);
    app_.DispatcherHost = "http://default:8250/";
    app_.VexdURL = "http://localhost:8251/";
  }
  // HOME is put back as it was so later tests see the real environment. When it was unset before,
  // it is unset again rather than left pointing at the deleted directory.
  void TearDown() override {
    if (had_home_)
      ::setenv("HOME", old_home_.c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  // O_TRUNC lets a loop rewrite the file for each case without leftovers from a longer earlier
  // text.
  void writeRc(const std::string& text) {
    Result<Fd> fd = OpenFile(home_ + "/.vkcrc", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(fd.ok());
    ASSERT_TRUE(WriteAll(fd->get(), text).ok());
  }

  ::velk::testing::TempDir tmp_;
  std::string home_, old_home_;
  bool had_home_ = false;
  App app_;
};

TEST_F(LoadHomeDirConfigTest, MissingFileIsENOENT) {
  Error err = LoadHomeDirConfig(".vkcrc", app_);
  EXPECT_TRUE(err.Is(ENOENT));
  EXPECT_EQ(err.message(),
            "failed to open config file: open " + home_ + "/.vkcrc: no such file or directory");
  // A missing file leaves the App's defaults untouched.
  EXPECT_EQ(app_.DispatcherHost, "http://default:8250/");
}

TEST_F(LoadHomeDirConfigTest, ReadsJson5Settings) {
  // The text uses a leading comment, unquoted and caseless keys, single-quoted strings and a
  // trailing comma, all of which must be accepted.
  writeRc("// settings\n{ dispatcherHost: 'http://rc:8250/', VexdURL: \"http://v:1/\", }\n");
  Error err = LoadHomeDirConfig(".vkcrc", app_);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(app_.DispatcherHost, "http://rc:8250/");
  EXPECT_EQ(app_.VexdURL, "http://v:1/");
}

TEST_F(LoadHomeDirConfigTest, OtherFailuresSayWhatFailed) {
  struct Case {
    std::string text, message;
  } const cases[] = {
      {"", "failed to decode config: unexpected end of JSON input"},
      {"{ DispatcherHost: ", "failed to decode config: unexpected end of JSON input"},
      {"{ DispatcherHost: 1 }",
       "failed to decode config: json: member \"DispatcherHost\": want a string, got number 1"},
      {"[]", "failed to decode config: json: want an object, got array"},
  };
  for (const Case& c : cases) {
    writeRc(c.text);
    Error err = LoadHomeDirConfig(".vkcrc", app_);
    EXPECT_EQ(err.message(), c.message) << c.text;
    EXPECT_FALSE(err.Is(ENOENT));
  }
}

// The failure is reported at the read step rather than the open, so it carries the decode prefix
// while still matching EISDIR.
TEST_F(LoadHomeDirConfigTest, DirectoryInPlaceOfTheFileIsADecodeError) {
  ASSERT_EQ(::mkdir((home_ + "/.vkcrc").c_str(), 0755), 0);
  Error err = LoadHomeDirConfig(".vkcrc", app_);
  EXPECT_EQ(err.message(), "failed to decode config: read " + home_ + "/.vkcrc: is a directory");
  EXPECT_TRUE(err.Is(EISDIR));
}

}  // namespace
}  // namespace velk::vkc
