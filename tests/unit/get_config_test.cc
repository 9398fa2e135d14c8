/*
 * Tests for how the client saves a configuration. ConfigTargetTest calls openConfigTarget,
 * commitConfigTarget and discardConfigTarget directly in a temp directory. A target is the last
 * element of the requested name in that directory, and an existing file there changes only on
 * commit. Otherwise it is a fresh 0600 temp-config file, used whenever the name is unusable,
 * shared, owned by someone else, a link or not a regular file. GetConfigTest adds a local HTTP
 * peer that answers POSTs to /command with a reply each test sets, then checks captured stdout and
 * the files on disk.
 */
#include "vkc/get_config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "stdout_capture.h"
#include "temp_dir.h"
#include "test_peer.h"

namespace velk::vkc {
namespace {

class ConfigTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    // A umask of 022 would leave new files at 0644, so any 0600 result below comes from the code
    // under test and not from the umask.
    old_umask_ = ::umask(022);
  }
  void TearDown() override { ::umask(old_umask_); }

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
    // A temp target is named temp-config-<digits> in the test directory and must be a regular file
    // with mode 0600.
    EXPECT_TRUE(std::regex_match(t.path, std::regex(dir_ + "/temp-config-[0-9]+"))) << t.path;
    EXPECT_EQ(modeOf(t.path), S_IFREG | 0600);
  }

  ::velk::testing::TempDir tmp_;
  std::string dir_;
  mode_t old_umask_ = 0;
};

TEST_F(ConfigTargetTest, UsesTheLastElementOfTheName) {
  // Only the last path element counts, so leading directories and ".." parts never move the file
  // out of the directory. A trailing slash is ignored, as "dir/name/" gives "name".
  const std::pair<std::string, std::string> cases[] = {
      {"job.json5", "job.json5"},         {"users/x/job.json5", "job.json5"},
      {"/abs/pkg.tar.gz", "pkg.tar.gz"},  {"dir/name/", "name"},
      {"../../tmp/krb5cc_8", "krb5cc_8"},
  };
  for (const auto& [name, file] : cases) {
    Result<ConfigTarget> t = openConfigTarget(dir_, name);
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t->path, dir_ + "/" + file);
    EXPECT_FALSE(t->temporary);
    ASSERT_TRUE(commitConfigTarget(*t).ok());
    // New files are the user's alone, whatever the umask lets through.
    EXPECT_EQ(modeOf(t->path), S_IFREG | 0600);
  }
}

// The write goes elsewhere until commit: the old content stays visible until commitConfigTarget.
// The file's existing mode 0640 is kept and not reset to 0600.
TEST_F(ConfigTargetTest, ReplacesAnOwnFileOnlyWhenComplete) {
  std::string path = dir_ + "/job.json5";
  {
    Result<Fd> fd = OpenFile(path, O_WRONLY | O_CREAT, 0640);
    ASSERT_TRUE(fd.ok());
    ASSERT_TRUE(WriteAll(fd->get(), "old content").ok());
  }
  Result<ConfigTarget> t = openConfigTarget(dir_, "job.json5");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->path, path);
  ASSERT_TRUE(WriteAll(t->fd.get(), "new").ok());
  EXPECT_EQ(read(path), "old content");
  ASSERT_TRUE(commitConfigTarget(*t).ok());
  EXPECT_EQ(read(path), "new");
  EXPECT_EQ(modeOf(path), S_IFREG | 0640);

  Result<ConfigTarget> broken = openConfigTarget(dir_, "job.json5");
  ASSERT_TRUE(broken.ok());
  ASSERT_TRUE(WriteAll(broken->fd.get(), "ha").ok());
  discardConfigTarget(*broken);
  EXPECT_EQ(read(path), "new");
  // Discard leaves only the original file, so no partial or temporary copy is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

// A file someone else owns, or one that shares its data with another name,
// is never written: the configuration goes to a fresh temporary file.
TEST_F(ConfigTargetTest, NeverWritesAnotherUsersOrASharedFile) {
  std::string planted = dir_ + "/planted.json5";
  std::string linked = dir_ + "/linked.json5";
  for (const std::string& p : {planted, dir_ + "/original"}) {
    Result<Fd> fd = OpenFile(p, O_WRONLY | O_CREAT, 0666);
    ASSERT_TRUE(fd.ok());
    ASSERT_TRUE(WriteAll(fd->get(), "theirs").ok());
  }
  // The hard link makes original and linked.json5 share their data, which is the shared case being
  // tested.
  ASSERT_EQ(::link((dir_ + "/original").c_str(), linked.c_str()), 0);
  std::vector<std::string> names = {"linked.json5"};
  if (::geteuid() == 0) {
    // Run as root, the planted file is handed to a second account.
    ASSERT_EQ(::chown(planted.c_str(), 4242, 4242), 0);
    names.push_back("planted.json5");
  }
  for (const std::string& name : names) {
    Result<ConfigTarget> t = openConfigTarget(dir_, name);
    ASSERT_TRUE(t.ok()) << name;
    expectTemporary(*t);
    ASSERT_TRUE(WriteAll(t->fd.get(), "config").ok());
    ASSERT_TRUE(commitConfigTarget(*t).ok());
  }
  EXPECT_EQ(read(planted), "theirs");
  EXPECT_EQ(read(linked), "theirs");
  EXPECT_EQ(read(dir_ + "/original"), "theirs");
  // The skip comes after the checks, so a non-root run is reported as skipped because the
  // ownership case was not exercised.
  if (::geteuid() != 0) GTEST_SKIP() << "the second account needs root";
}

TEST_F(ConfigTargetTest, NoUsableNameFallsBackToATempFile) {
  // None of these names has a usable last element, so each falls back to a temp file instead of
  // failing.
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
  // The dangling link's target was never created, so nothing was opened through the link.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/nowhere"));
  EXPECT_TRUE(S_ISFIFO(modeOf(dir_ + "/fifo.json5")));
}

TEST_F(ConfigTargetTest, FailsOnlyWhenNoTempFileCanBeMade) {
  // Opening fails only when even the temp file cannot be made, and the missing directory's ENOENT
  // comes back.
  Result<ConfigTarget> t = openConfigTarget(dir_ + "/missing", "job.json5");
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().Is(ENOENT)) << t.error().message();
}

// A multipart/form-data body with boundary "XyZ" from (name, content) parts.
std::string multipart(const std::vector<std::pair<std::string, std::string>>& parts,
                      bool closed = true) {
  // Every part gets a form-data header, and "file" parts also carry a filename. The saved name
  // comes from the json part's SimulationFilename, not this filename. With closed false the final
  // delimiter is left out, which makes a truncated body.
  std::string body;
  for (const auto& [name, content] : parts) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (name == "file") body += "; filename=\"ignored.json5\"";
    body += "\r\n\r\n" + content + "\r\n";
  }
  return body + (closed ? "--XyZ--\r\n" : "");
}

class GetConfigTest : public ConfigTargetTest {
 protected:
  void SetUp() override {
    ConfigTargetTest::SetUp();
    // Every request is logged as its Content-Type, a space and its body. The reply uses whatever
    // status, content and type the test set before calling run.
    peer_.server().Post("/command", [this](const httplib::Request& req, httplib::Response& res) {
      requests_.push_back(req.get_header_value("Content-Type") + " " + req.body);
      res.status = status_;
      res.set_content(reply_, content_type_);
    });
    peer_.Start();
    app_.DispatcherURL = peer_.URL("/command");
    cmd_.Username = "alice";
    // The process id in the name keeps runs from clashing in the shared /tmp, and TearDown unlinks
    // it.
    name_ = "vkc-getconfig-test-" + std::to_string(::getpid()) + ".json5";
  }
  void TearDown() override {
    ::unlink(("/tmp/" + name_).c_str());
    for (const std::string& path : temp_files_) ::unlink(path.c_str());
    ConfigTargetTest::TearDown();
  }
  std::string run(const std::string& id) {
    velk::testing::StdoutCapture capture;
    // handleGetConfig saves into /tmp; tests that need a private directory call handleGetConfigIn.
    handleGetConfig(app_, cmd_, id);
    return capture.Finish();
  }
  // The temp-config file named in `out`, remembered for removal.
  std::string tempFileIn(const std::string& out) {
    std::smatch m;
    // Returns "" when no temp file was announced, which the callers assert against.
    if (!std::regex_search(out, m, std::regex("Created temp file: (/tmp/temp-config-[0-9]+)\n")))
      return "";
    temp_files_.push_back(m[1]);
    return m[1];
  }

  velk::testing::TestPeer peer_;
  App app_;
  CmdData cmd_;
  int status_ = 200;
  std::string reply_, content_type_ = "multipart/form-data; boundary=XyZ";
  std::vector<std::string> requests_, temp_files_;
  std::string name_;
};

TEST_F(GetConfigTest, SavesTheFilePartUnderItsLastNameInTmp) {
  const std::string content = "{ SimulationName: 'A' }\n";
  // The file is named after the last element of "u/x/<name>", and the part named "other" is
  // ignored.
  reply_ = multipart(
      {{"json", R"({"Status":"success","SID":42,"SimulationFilename":"u/x/)" + name_ + R"("})"},
       {"other", "skipped"},
       {"file", content}});
  // Stdout shows "Created file:" with the path, then the saved content echoed.
  EXPECT_EQ(run("42"), "Created file: /tmp/" + name_ + "\n" + content);
  EXPECT_EQ(requests_,
            std::vector<std::string>{
                R"(application/json {"Command":"GetConfig","Username":"alice","SID":42})"});
  EXPECT_EQ(read("/tmp/" + name_), content);
}

TEST_F(GetConfigTest, FileBeforeItsNameGoesToATempFile) {
  reply_ = multipart({{"file", "early"}, {"json", R"({"SimulationFilename":"late.json5"})"}});
  std::string out = run("1");
  std::string temp = tempFileIn(out);
  ASSERT_FALSE(temp.empty()) << out;
  // With no name known yet, the content goes to a temp file that is then reported as the created
  // file. The echo adds no newline the content lacks.
  EXPECT_EQ(out, "Created temp file: " + temp + "\nCreated file: " + temp + "\nearly");
  EXPECT_EQ(read(temp), "early");
  EXPECT_EQ(modeOf(temp), S_IFREG | 0600);
}

TEST_F(GetConfigTest, ALinkInTmpIsNotFollowed) {
  std::string victim = dir_ + "/victim";
  ASSERT_EQ(::symlink(victim.c_str(), ("/tmp/" + name_).c_str()), 0);
  reply_ = multipart({{"json", R"({"SimulationFilename":")" + name_ + R"("})"}, {"file", "data"}});
  std::string out = run("1");
  std::string temp = tempFileIn(out);
  ASSERT_FALSE(temp.empty()) << out;
  EXPECT_EQ(read(temp), "data");
  // The link in /tmp is neither written through nor used to create its target.
  EXPECT_FALSE(std::filesystem::exists(victim));
}

TEST_F(GetConfigTest, OtherRepliesAndFailures) {
  struct Case {
    int status;
    std::string type, reply, id, out;
  } const cases[] = {
      {200, "application/json", R"({"Status":"error","Message":"no such SID 9"})", "9",
       "Error: Response status: error\nno such SID 9\n"},
      {200, "application/json", R"({"Status":"success","Message":"nothing"})", "9", ""},
      {200, "application/json", "oops", "9", "handleGetConfig: error decoding response: "},
      {404, "text/plain", "nope", "9",
       "handleGetConfig: unexpected status code: 404, body: nope\n"},
      {200, "text/plain", "hello", "9", ""},
      {200, "multipart/form-data", multipart({{"file", "x"}}), "9",
       "handleGetConfig: multipart reply without a boundary\n"},
      {200, "multipart/form-data; boundary=XyZ", multipart({{"json", "{"}, {"file", "x"}}), "9",
       "handleGetConfig: failed to decode json part: unexpected end of JSON input\n"},
      {200, "multipart/form-data; boundary=XyZ", multipart({{"skip", "x"}}, false), "9",
       "handleGetConfig: error reading multipart response: "},
      {200, "application/json", "", "abc",
       "Error converting abc to int64: parsing \"abc\": invalid syntax\n"},
  };
  for (const Case& c : cases) {
    status_ = c.status;
    content_type_ = c.type;
    reply_ = c.reply;
    std::string out = run(c.id);
    // Expected text is compared as a prefix. A case ending without '\n' leaves the tail to a
    // library message, so only cases that are empty or end in a newline are compared whole.
    EXPECT_EQ(out.substr(0, c.out.size()), c.out) << c.reply;
    if (c.out.empty() || c.out.back() == '\n') {
      EXPECT_EQ(out, c.out);
    }
  }
  EXPECT_EQ(requests_.size(), 8u);  // not for the invalid ID
}

TEST_F(GetConfigTest, ABrokenReplyLeavesTheOldCopyWhole) {
  const std::string path = dir_ + "/job.json5";
  {
    Result<Fd> fd = OpenFile(path, O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(fd.ok());
    ASSERT_TRUE(WriteAll(fd->get(), "{ good: 'copy' }\n").ok());
  }
  // The file part never reaches its closing delimiter.
  reply_ = multipart(
      {{"json", R"({"SimulationFilename":"job.json5"})"}, {"file", "{ half: 'a con"}}, false);
  velk::testing::StdoutCapture capture;
  // Saving into the test directory lets the check see that the existing job.json5 is replaced only
  // by a complete file.
  handleGetConfigIn(app_, cmd_, "1", dir_);
  std::string out = capture.Finish();
  EXPECT_EQ(read(path), "{ good: 'copy' }\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1) << "partial left";
  // rfind with position 0 tests for a prefix: "Created file:" is printed before the body turns out
  // to be broken.
  EXPECT_EQ(out.rfind("Created file: " + path + "\n", 0), 0u) << out;
  EXPECT_NE(out.find("\nhandleGetConfig: error reading multipart response: "), std::string::npos)
      << out;
}

TEST_F(GetConfigTest, OneFilePerReplyAndAPackageIsNotEchoed) {
  // The length is given explicitly because the bytes include a NUL, which would otherwise end the
  // string early.
  const std::string package = std::string("\x1f\x8b\x08\0\x1b]0;x\x07\xc2\x9b", 12);
  reply_ = multipart({{"json", R"({"SimulationFilename":"../../pkg.tar.gz"})"},
                      {"file", package},
                      {"json", R"({"SimulationFilename":"second.json5"})"},
                      {"file", "second"}});
  velk::testing::StdoutCapture capture;
  handleGetConfigIn(app_, cmd_, "1", dir_);
  std::string out = capture.Finish();
  const std::string path = dir_ + "/pkg.tar.gz";
  // The package is reported by size and not echoed. The second file part is refused with a
  // message, and only the first is written.
  EXPECT_EQ(out, "Created file: " + path + "\nReceived package: " + path +
                     " (12 bytes)\nhandleGetConfig: more than one file in the reply; only the "
                     "first is kept\n");
  EXPECT_EQ(read(path), package);
  EXPECT_EQ(modeOf(path), S_IFREG | 0600);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST_F(GetConfigTest, TheEchoedTextControlsNoTerminal) {
  reply_ = multipart({{"json", R"({"SimulationFilename":"job.json5"})"},
                      {"file", "a: 1,\r\n\x1b]0;owned\x07\x1b[2J\xc2\x9b\n"}});
  velk::testing::StdoutCapture capture;
  handleGetConfigIn(app_, cmd_, "1", dir_);
  std::string out = capture.Finish();
  const std::string fffd = "\xEF\xBF\xBD";
  // Control bytes in the echo appear as the fffd sequence while CR and LF pass through, and the
  // saved file keeps every byte as sent.
  EXPECT_EQ(out, "Created file: " + dir_ + "/job.json5\na: 1,\r\n" + fffd + "]0;owned" + fffd +
                     fffd + "[2J" + fffd + "\n");
  EXPECT_EQ(read(dir_ + "/job.json5"), "a: 1,\r\n\x1b]0;owned\x07\x1b[2J\xc2\x9b\n");
}

TEST_F(GetConfigTest, TheNameFromTheReplyIsShownSafely) {
  reply_ = multipart({{"json", R"({"SimulationFilename":"\u001b[2J.json5"})"}, {"file", "x\n"}});
  velk::testing::StdoutCapture capture;
  handleGetConfigIn(app_, cmd_, "1", dir_);
  std::string out = capture.Finish();
  EXPECT_EQ(out, "Created file: " + dir_ + "/\xEF\xBF\xBD[2J.json5\nx\n");
  EXPECT_EQ(read(dir_ + "/\x1b[2J.json5"), "x\n");
}

TEST_F(GetConfigTest, UnreachableDispatcher) {
  // ClosedPort supplies the port, and the expected error is a refused connection, printed after
  // the "failed to send request" prefix.
  app_.DispatcherURL =
      "http://127.0.0.1:" + std::to_string(velk::testing::ClosedPort()) + "/command";
  std::string out = run("1");
  EXPECT_EQ(out.rfind("handleGetConfig: failed to send request: ", 0), 0u) << out;
  EXPECT_NE(out.find("connect: connection refused"), std::string::npos);
}

}  // namespace
}  // namespace velk::vkc
