#include "common/line_scanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_dir.h"

namespace velk {
namespace {

using testing::TempDir;

// Every line of a file with `content`, and the error the scan ended with.
struct Scanned {
  std::vector<std::string> lines;
  Error err;
};

Scanned Scan(const TempDir& dir, const std::string& content, size_t max_line) {
  std::string path = dir / "file";
  EXPECT_TRUE(testing::WriteFile(path, content));
  auto fd = OpenFile(path, O_RDONLY);
  EXPECT_TRUE(fd.ok());
  LineScanner scanner(std::move(*fd), max_line);
  Scanned out;
  for (std::string line; scanner.Next(line);) out.lines.push_back(line);
  out.err = scanner.err();
  return out;
}

TEST(LineScanner, SplitsAtLineFeedsAndDropsACarriageReturnBeforeThem) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  struct Case {
    std::string content;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb", {"a", "b"}},  // text after the last line feed is a line
      {"a\n\n", {"a", ""}},    // an empty line counts
      {"a\rb\r", {"a\rb"}},    // only a carriage return at the end goes
      {std::string(20000, 'x') + "\ny", {std::string(20000, 'x'), "y"}},  // across reads
  };
  for (const auto& c : cases) {
    Scanned got = Scan(dir, c.content, 64 * 1024);
    EXPECT_TRUE(got.err.ok()) << got.err.message();
    EXPECT_EQ(got.lines, c.lines) << "content of " << c.content.size() << " bytes";
  }
}

TEST(LineScanner, ALineOverTheLimitEndsTheScan) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  for (const std::string& content : {std::string("ok\n") + std::string(11, 'x') + "\nnext\n",
                                     std::string("ok\n") + std::string(11, 'x'),
                                     std::string("ok\n") + std::string(100000, 'x')}) {
    Scanned got = Scan(dir, content, 10);
    EXPECT_EQ(got.lines, std::vector<std::string>{"ok"});
    EXPECT_TRUE(got.err.Is(EMSGSIZE)) << got.err.message();
    EXPECT_EQ(got.err.message(), "line longer than 10 bytes");
  }
  // Exactly the limit, with a carriage return beyond it, is still a line.
  Scanned got = Scan(dir, std::string(10, 'x') + "\r\n", 10);
  EXPECT_TRUE(got.err.ok());
  EXPECT_EQ(got.lines, std::vector<std::string>{std::string(10, 'x')});
}

}  // namespace
}  // namespace velk
