/*
 * Tests the program's logger: the local-time prefix under fixed time-zone rules, how Log and Logf
 * end each line, escaping by LogSafe, whole lines under concurrent writers, appending by
 * OpenLogFile with its error text, and Fatal's exit. LogCapture sends the logger to a temporary
 * file for one scope, and CloseLog sends it back to standard error, which the death test needs.
 * Tests that change TZ restore it through ScopedTimeZone.
 */
#include "common/logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace velk {
namespace {

using ::velk::testing::LogCapture;

// Matches a full log line and captures the text after the date and time prefix in group 1, which
// is how the append test gets at each logged text.
const std::regex kLineFormat(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");

// Sets TZ for the scope, so local time is known.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // Remembers whether TZ was set at all, so the destructor can unset it rather than set it to an
    // empty value.
    if (const char* old = getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    // tzset makes the C library reread TZ; without it, local-time conversion could keep the
    // previous zone.
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(LogPrefix, IsLocalTimeTwentyFourHour) {
  struct Case {
    const char* tz;  // POSIX rules, so no time-zone database is needed
    long long when;
    const char* prefix;
  } cases[] = {
      {"UTC0", 0, "1970/01/01 00:00:00 "},
      {"UTC0", 1729527700, "2024/10/21 16:21:40 "},
      {"EST5", 1729527700, "2024/10/21 11:21:40 "},
      {"IST-5:30", 1729527700, "2024/10/21 21:51:40 "},
      {"UTC0", 1704067199, "2023/12/31 23:59:59 "},
  };
  // Worked example: 1729527700 is 16:21:40 UTC; EST5 is five hours behind, giving 11:21:40, and
  // IST-5:30 is five and a half hours ahead, giving 21:51:40.
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(LogPrefix(c.when), c.prefix) << c.tz << " " << c.when;
  }
}

TEST(Log, WritesPrefixTextAndOneLineBreak) {
  struct Case {
    std::string text;
    std::string written;  // what follows the prefix
  } cases[] = {
      {"plain", "plain\n"},
      {"ends in a break\n", "ends in a break\n"},
      {"two breaks\n\n", "two breaks\n\n"},
      {"inner\nbreak", "inner\nbreak\n"},
      {"", "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture log;
    ASSERT_TRUE(log.ok());
    long long before = time(nullptr);
    Log(c.text);
    long long after = time(nullptr);
    std::string text = log.Text();
    // The prefix is the time of the call; the clock may tick during it.
    std::string prefix = text.substr(0, LogPrefix(before).size());
    EXPECT_TRUE(prefix == LogPrefix(before) || prefix == LogPrefix(after)) << prefix;
    EXPECT_EQ(text.substr(prefix.size()), c.written);
  }
}

// Outside text is escaped whole; the log itself never lets a control
// character other than line feed and tab through.
TEST(LogSafe, EscapesEveryControlCharacter) {
  struct Case {
    std::string text;
    std::string safe;
  } cases[] = {
      {"plain text", "plain text"},
      {"two\nlines", "two\\nlines"},
      {"cr\rtab\tnul", "cr\\rtab\\tnul"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x1b[2Kdel\x7f", "\\x1b[2Kdel\\x7f"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},  // UTF-8 and stray high bytes stay
  };
  for (const auto& c : cases) EXPECT_EQ(LogSafe(c.text), c.safe) << c.text;

  LogCapture log;
  ASSERT_TRUE(log.ok());
  Log("kept\ttab\nnext line\rover\x1b[1m");
  std::string text = log.Text();
  // The search from index 11 skips the space between date and time at index 10, finds the one at
  // index 19, and so starts the slice at the logged text.
  EXPECT_EQ(text.substr(text.find(' ', 11) + 1), "kept\ttab\nnext line\\rover\\x1b[1m\n");
}

TEST(Log, LogfFormats) {
  LogCapture log;
  ASSERT_TRUE(log.ok());
  Logf("SID = {}, directory = {}", 42, "/var/lib/vexd/simulations/42");
  EXPECT_THAT(log.Texts(),
              ::testing::ElementsAre("SID = 42, directory = /var/lib/vexd/simulations/42"));
}

TEST(Log, ConcurrentLinesNeverInterleave) {
  // Lines far larger than a pipe's buffer: without the logger's lock a
  // blocked writer's remainder would land among another thread's bytes.
  constexpr int kThreads = 6;
  constexpr int kLinesEach = 30;
  constexpr size_t kBody = 70000;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  Fd read_end(fds[0]), write_end(fds[1]);

  std::string captured;
  // The reader drains the pipe while the writers run; without it the pipe fills and every writer
  // blocks forever. It stops only at end of file.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(read_end.get(), buf, sizeof buf)) > 0) captured.append(buf, n);
  });
  SetLogFd(write_end.get());
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLinesEach; ++i) {
        Log("w" + std::to_string(t) + " " + std::string(kBody, static_cast<char>('a' + t)));
      }
    });
  }
  for (auto& w : writers) w.join();
  // CloseLog moves the logger off the pipe, and closing the write end lets the reader see end of
  // file; both must happen before the join, or the join waits forever.
  CloseLog();
  ASSERT_TRUE(write_end.Close().ok());
  reader.join();

  const std::regex kWriterPrefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} w\d )");
  std::map<int, int> lines_per_writer;
  size_t start = 0;
  for (size_t nl; (nl = captured.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = captured.substr(start, nl - start);
    // Twenty bytes of prefix plus "w", one digit and a space make 23; the digit sits at index 21,
    // and one digit is enough only while kThreads stays at ten or fewer.
    ASSERT_TRUE(std::regex_match(line.substr(0, 23), kWriterPrefix)) << line.substr(0, 40);
    int t = line[21] - '0';
    EXPECT_EQ(line.substr(23), std::string(kBody, static_cast<char>('a' + t)));
    ++lines_per_writer[t];
  }
  // The loop stops just past the last line feed, so `start` equals the size only if the output
  // ends with a complete line.
  EXPECT_EQ(start, captured.size()) << "output ends mid-line";
  ASSERT_EQ(lines_per_writer.size(), static_cast<size_t>(kThreads));
  for (auto [t, n] : lines_per_writer) EXPECT_EQ(n, kLinesEach) << "writer " << t;
}

TEST(OpenLogFile, AppendsToExistingFile) {
  ::velk::testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string path = dir / "vexd.log";
  {
    auto f = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(WriteAll(f->get(), "earlier run\n").ok());
  }
  ASSERT_TRUE(OpenLogFile(path).ok());
  Log("first");
  Log("second\n");
  CloseLog();
  auto text = ReadWholeFile(path);
  ASSERT_TRUE(text.ok());
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text->substr(start, nl - start));
  }
  // Three lines: the earlier run survives the append, and "second\n" gets no extra break.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier run");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m, kLineFormat));
  EXPECT_EQ(m[1], "first");
  ASSERT_TRUE(std::regex_match(lines[2], m, kLineFormat));
  EXPECT_EQ(m[1], "second");
}

TEST(OpenLogFile, ReportsTheFailingPath) {
  Error err = OpenLogFile("/nonexistent-velk-dir/vexd.log");
  EXPECT_TRUE(err.Is(ENOENT));
  EXPECT_EQ(err.message(), "open /nonexistent-velk-dir/vexd.log: no such file or directory");
}

TEST(FatalDeathTest, LogsTheLineAndExitsWithOne) {
  // Sends the logger back to standard error, where EXPECT_EXIT reads the child's output.
  CloseLog();  // standard error, which the death test inspects
  EXPECT_EXIT(Fatal("cannot read vexdconf.json5"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "cannot read vexdconf.json5\n$");
  EXPECT_EXIT(Fatalf("bad port {}", 70000), ::testing::ExitedWithCode(1), " bad port 70000\n$");
}

}  // namespace
}  // namespace velk
