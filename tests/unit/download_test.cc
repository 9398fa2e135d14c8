/*
 * Tests DownloadFile against a local TestPeer that serves a large binary payload, a 404 page, an
 * empty reply and a redirect, and against a RawPeer whose reply is shorter than the length it
 * announces. Each check reads back the saved file, its permission bits, the captured log, or the
 * error's kind and message prefix. Together they show that any reply body is saved whatever its
 * status, that an older file is replaced, and that a partial body stays on disk when reading
 * fails.
 */
#include "common/download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/fd.h"
#include "common/logger.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "test_peer.h"

namespace velk {
namespace {

using testing::ClosedPort;
using testing::LogCapture;
using testing::RawPeer;
using testing::TempDir;
using testing::TestPeer;

class DownloadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    ASSERT_TRUE(log_.ok());
    dir_ = tmp_.path();

    // The handler reads payload_ through this; peer_ is declared after payload_, so it is
    // destroyed first and never serves a destroyed string.
    peer_.server().Get("/data.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(payload_, "application/gzip");
    });
    peer_.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<html>not here</html>", "text/html");
    });
    // Status 200 with no content, so the saved file must exist and be empty rather than absent.
    peer_.server().Get("/empty",
                       [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    // The redirect points at the payload route, so a saved payload shows the redirect was
    // followed.
    peer_.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/data.tar.gz");
    });
    peer_.Start();
  }
  void TearDown() override { peer_.Stop(); }

  // A missing file reads as "<absent>", which keeps it apart from an empty file saved from /empty.
  std::string Saved(const std::string& name) {
    auto text = ReadWholeFile(dir_ + "/" + name);
    return text ? *text : "<absent>";
  }
  std::string Logged() { return log_.Undated(); }

  TempDir tmp_;
  LogCapture log_;
  std::string dir_;
  // 5 MiB of bytes built from i*31 plus i>>16, so the pattern does not repeat over a short span
  // and a dropped, reordered or truncated block changes the content.
  std::string payload_ = [] {
    std::string s(5 << 20, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 31 + (i >> 16));
    return s;
  }();
  TestPeer peer_;
};

TEST_F(DownloadFileTest, SavesAnyReplyBodyUnderTheName) {
  struct Case {
    const char* path;
    std::string want;
  };
  const Case cases[] = {
      {"/data.tar.gz", payload_},
      {"/missing", "<html>not here</html>"},  // the status is not examined
      {"/empty", ""},
      {"/moved", payload_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Skips the leading slash of the path, so "/data.tar.gz" is saved as "gotdata.tar.gz".
    std::string name = std::string("got") + (c.path + 1);
    Error err = DownloadFile(peer_.URL(c.path), dir_, name);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_TRUE(Saved(name) == c.want);
  }
}

TEST_F(DownloadFileTest, TruncatesOldFileAndLogsSuccess) {
  {
    // An 8 MiB old file, longer than the 404 body written over it, so bytes left over from a
    // missing truncation would show in the comparison.
    auto fd = OpenFile(dir_ + "/csv.tar.gz", O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(WriteAll(fd->get(), std::string(8 << 20, 'o')).ok());
  }
  // The mask is pinned so the mode check further down does not depend on the caller's umask, and
  // it is restored right after each call.
  mode_t old_mask = ::umask(022);
  // The folder is passed with a trailing slash; the expected log path has a single slash, so the
  // slash must not be doubled.
  Error err = DownloadFile(peer_.URL("/missing"), dir_ + "/", "csv.tar.gz");
  ::umask(old_mask);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(Saved("csv.tar.gz"), "<html>not here</html>");
  EXPECT_EQ(Logged(), "Downloaded " + peer_.URL("/missing") +
                          " successfully. Saved file to: " + dir_ + "/csv.tar.gz\n");

  ::umask(022);
  ASSERT_TRUE(DownloadFile(peer_.URL("/empty"), dir_, "fresh").ok());
  ::umask(old_mask);
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/fresh").c_str(), &st), 0);
  // Only the permission bits are compared; with the mask at 022 the new file must come out as
  // 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(DownloadFileTest, FailuresKeepTheirKindAndStep) {
  Error refused =
      DownloadFile("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x", dir_, "never");
  EXPECT_TRUE(refused.Is(ECONNREFUSED));
  EXPECT_EQ(refused.message().rfind("failed to download file: ", 0), 0u) << refused.message();
  EXPECT_NE(refused.message().find("connect: connection refused"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/never"));  // nothing created without a reply

  Error no_dir = DownloadFile(peer_.URL("/data.tar.gz"), dir_ + "/nodir", "x");
  EXPECT_TRUE(no_dir.Is(ENOENT));
  EXPECT_EQ(no_dir.message(),
            "failed to create file: open " + dir_ + "/nodir/x: no such file or directory");

  // The header promises 1000 bytes, but only the 11 bytes of "first bytes" are sent, so reading
  // the body fails partway.
  RawPeer cut("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst bytes");
  Error broken = DownloadFile(cut.URL("/pkg"), dir_, "partial");
  EXPECT_EQ(broken.message().rfind("failed to save file: ", 0), 0u) << broken.message();
  EXPECT_EQ(Saved("partial"), "first bytes");  // the partial file stays
  // A failed save writes no success line to the log.
  EXPECT_EQ(Logged(), "");
}

}  // namespace
}  // namespace velk
