#include "common/hex_dump.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"

namespace velk {
namespace {

using ::velk::testing::LogCapture;

std::string Spaces(size_t n) { return std::string(n, ' '); }

// A body with every byte value, so every display rule is exercised.
std::string AllBytes() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes;
}

TEST(HexDumpRows, TwentyBytesMakeAFullAndAPaddedRow) {
  std::vector<std::string> rows = HexDumpRows("ABCDEFGHIJKLMNOPqr\ns", 0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], "41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50  | ABCDEFGHIJKLMNOP");
  // Four columns, then twelve empty columns of three blanks each.
  EXPECT_EQ(rows[1], "71 72 0A 73 " + Spaces(36) + " | qr.s");
}

TEST(HexDumpRows, LimitSelectsPrefix) {
  const std::string body = "ABCDEFGHIJKLMNOPqr\ns";
  struct Case {
    int64_t max_chars;
    size_t shown;
  } cases[] = {{0, 20}, {-5, 20}, {21, 20}, {1000, 20}, {20, 20}, {16, 16}, {17, 17}, {3, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_chars);
    EXPECT_EQ(HexDumpRows(body, c.max_chars), HexDumpRows(body.substr(0, c.shown), 0));
  }
  EXPECT_EQ(HexDumpRows(body, 3), std::vector<std::string>{"41 42 43 " + Spaces(39) + " | ABC"});
}

TEST(HexDumpRows, EmptyBufferHasNoRows) {
  EXPECT_TRUE(HexDumpRows("", 0).empty());
  EXPECT_TRUE(HexDumpRows("", 10).empty());
}

TEST(HexDumpRow, ShowsOnlyPrintableCharacters) {
  struct Case {
    std::string bytes;
    std::string shown;
  } cases[] = {
      {std::string("\x00\x01\x09\x0A\x0D\x1B\x1F", 7), "......."},
      {" ~\x7F", " ~."},
      {"\x80\x85\x9F", "..."},                 // C1 controls
      {"\xA0", "."},                           // no-break space is not the ASCII space
      {"\xAD", "."},                           // soft hyphen is a format character
      {"\xA1\xA9\xAC\xAE\xB5", "¡©¬®µ"},       // punctuation, symbols, a letter
      {"\xBC\xC0\xD7\xDF\xF7\xFF", "¼À×ß÷ÿ"},  // number, letters, math symbols
      {"caf\xE9", "café"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    std::string row = HexDumpRow(c.bytes);
    ASSERT_NE(row.find(" | "), std::string::npos);
    EXPECT_EQ(row.substr(kHexDumpRowBytes * 3 + 3), c.shown);
  }
}

TEST(HexDumpRow, Latin1PrintableSetIsExact) {
  // Of 0x80-0xFF exactly 0xA1-0xFF without 0xAD show as themselves, each as
  // two UTF-8 bytes; the other 34 show as ".".
  int printable = 0;
  for (int b = 0x80; b <= 0xFF; ++b) {
    std::string row = HexDumpRow(std::string(1, static_cast<char>(b)));
    std::string shown = row.substr(kHexDumpRowBytes * 3 + 3);
    bool expect_printable = b >= 0xA1 && b != 0xAD;
    if (expect_printable) {
      ++printable;
      std::string utf8 = {static_cast<char>(0xC0 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3F))};
      EXPECT_EQ(shown, utf8) << std::hex << b;
    } else {
      EXPECT_EQ(shown, ".") << std::hex << b;
    }
  }
  EXPECT_EQ(printable, 94);
}

TEST(HexDumpRow, HexColumnsAreUpperCase) {
  std::string row = HexDumpRow("\xab\xcd\xef\x0f");
  EXPECT_EQ(row.substr(0, 12), "AB CD EF 0F ");
}

TEST(PrintHexAndASCII, LogsOneLinePerRow) {
  LogCapture log;
  ASSERT_TRUE(log.ok());
  const std::string body = AllBytes();
  PrintHexAndASCII(body, 0);
  EXPECT_EQ(log.Texts(), HexDumpRows(body, 0));
  EXPECT_EQ(log.Lines().size(), 16u);
}

TEST(PrintHexAndASCII, EmptyBufferLogsNothing) {
  LogCapture log;
  ASSERT_TRUE(log.ok());
  PrintHexAndASCII("", 0);
  PrintHexAndASCII("", 5);
  EXPECT_EQ(log.Text(), "");
}

TEST(HexDumpWriter, ChunkSizesDoNotChangeRows) {
  std::string body;
  for (int i = 0; i < 3; ++i) body += AllBytes();
  body += "tail";  // ends in a partial row
  for (size_t chunk : {1u, 3u, 7u, 15u, 16u, 17u, 31u, 100u, 1000u}) {
    SCOPED_TRACE(chunk);
    LogCapture log;
    ASSERT_TRUE(log.ok());
    {
      HexDumpWriter writer;
      for (size_t at = 0; at < body.size(); at += chunk) writer.Write(body.substr(at, chunk));
      writer.Finish();
    }
    EXPECT_EQ(log.Texts(), HexDumpRows(body, 0));
  }
}

TEST(HexDumpWriter, LogsFullRowsAsSoonAsTheyFill) {
  LogCapture log;
  ASSERT_TRUE(log.ok());
  HexDumpWriter writer;
  writer.Write("0123456789");
  EXPECT_TRUE(log.Lines().empty());
  writer.Write("abcdefXY");  // completes the first row, starts the second
  EXPECT_EQ(log.Texts(), HexDumpRows("0123456789abcdef", 0));
  writer.Finish();
  EXPECT_EQ(log.Texts(), HexDumpRows("0123456789abcdefXY", 0));
}

TEST(HexDumpWriter, LimitStopsTheDump) {
  const std::string body = AllBytes();
  LogCapture log;
  ASSERT_TRUE(log.ok());
  {
    HexDumpWriter writer(40);
    for (size_t at = 0; at < body.size(); at += 9) writer.Write(body.substr(at, 9));
  }  // the destructor logs the partial row
  EXPECT_EQ(log.Texts(), HexDumpRows(body, 40));
}

}  // namespace
}  // namespace velk
