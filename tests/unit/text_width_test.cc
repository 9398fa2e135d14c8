#include "common/text_width.h"

#include <gtest/gtest.h>

#include <string>

#include "common/ascii_run.h"

namespace velk {
namespace {

struct Measure {
  std::string text;
  size_t width;
  size_t chars;
};

TEST(TextWidth, MeasuresColumnsAndCharacters) {
  const Measure cases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"日本語", 6, 3},     // wide
      {"Ａb", 3, 2},        // fullwidth A
      {"ｱ", 1, 1},          // halfwidth katakana
      {"e\xcc\x81", 1, 2},  // e + combining acute
      {"a\xe2\x80\x8b"
       "b",
       2, 3},                       // zero-width space
      {"\x1b[36mX\x1b[0m", 8, 10},  // ESC counts nothing, "[36m" does
      {"\t\r", 0, 2},               // control characters
      {"😀", 2, 1},                  // emoji
      {"┌─┐…", 4, 4},               // box drawing and ellipsis are narrow
      {"\xff", 1, 1},               // invalid byte
      {"a\xe4\xb8", 3, 3},          // cut-off sequence: each byte stands alone
      {"\xed\xa0\x80", 3, 3},       // encoded surrogate is not UTF-8
  };
  for (const Measure& c : cases) {
    EXPECT_EQ(DisplayWidth(c.text), c.width) << c.text;
    EXPECT_EQ(CharCount(c.text), c.chars) << c.text;
  }
}

TEST(TextWidth, TakesWholeCharactersFromEitherEnd) {
  EXPECT_EQ(FirstChars("héllo", 2), "hé");
  EXPECT_EQ(LastChars("héllo", 4), "éllo");
  EXPECT_EQ(FirstChars("日本語", 5), "日本語");
  EXPECT_EQ(LastChars("日本語", 0), "");
  EXPECT_EQ(FirstChars("\xff\xfe"
                       "a",
                       2),
            "\xff\xfe");
  EXPECT_EQ(LastChars("a\xe4\xb8", 1), "\xb8");
}

TEST(TextWidth, PadsByColumnsOrByCharacters) {
  EXPECT_EQ(PadToWidth("日本", 6), "日本  ");
  EXPECT_EQ(PadToChars("日本", 6), "日本    ");
  EXPECT_EQ(PadToWidth("abcdef", 3), "abcdef");
  EXPECT_EQ(PadToChars("", 2), "  ");
  EXPECT_EQ(PadToChars("\xff", 3), "\xff  ");
}

// The eight-bytes-at-a-time checks against a byte-by-byte reading: one
// telling byte at every place of texts from 0 to 19 bytes, so that it falls
// in a whole block, in the last bytes, or nowhere.
TEST(AsciiRun, AgreesWithAByteByByteReadingAtEveryPlace) {
  auto printable = [](unsigned char c) { return c >= 0x20 && c <= 0x7E; };
  auto reference = [&](std::string_view text, int which) {
    for (char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if (which == 0 && c >= 0x80) return false;
      if (which == 1 && !printable(c)) return false;
      if (which == 2 && (!printable(c) || c == '"' || c == '\\')) return false;
    }
    return true;
  };
  const unsigned char telling[] = {0x00, 0x01, 0x1F, 0x20, '"',  '!',  '#',  '\\', '[',
                                   ']',  0x7E, 0x7F, 0x80, 0x9F, 0xC3, 0xFE, 0xFF};
  for (size_t size = 0; size < 20; ++size) {
    for (size_t at = 0; at <= size; ++at) {
      for (unsigned char c : telling) {
        // Blanks and letters around the byte; at == size: no telling byte.
        std::string text(size, 'a');
        for (size_t i = 0; i < size; i += 3) text[i] = ' ';
        if (at < size) text[at] = static_cast<char>(c);
        SCOPED_TRACE(testing::Message() << "size " << size << ", byte " << int{c} << " at " << at);
        EXPECT_EQ(IsAscii(text), reference(text, 0));
        EXPECT_EQ(IsPrintableAscii(text), reference(text, 1));
        EXPECT_EQ(IsPlainJsonAscii(text), reference(text, 2));
        // A lone byte of 0x80 or above counts as one character too.
        EXPECT_EQ(CharCount(text), size);
      }
    }
  }
}

// Counting and cutting take the short way for ASCII and the long way for
// the rest: both give whole characters.
TEST(TextWidth, CountsAndCutsAsciiAndOtherTextAlike) {
  const std::string ascii = "0123456789abcdefghij";  // 20 characters
  EXPECT_EQ(CharCount(ascii), 20u);
  EXPECT_EQ(FirstChars(ascii, 9), "012345678");
  EXPECT_EQ(LastChars(ascii, 9), "bcdefghij");
  EXPECT_EQ(FirstChars(ascii, 25), ascii);
  const std::string mixed =
      "0123456789\xc3\xa9"
      "bcdefghij";  // é in the second block
  EXPECT_EQ(CharCount(mixed), 20u);
  EXPECT_EQ(FirstChars(mixed, 11), "0123456789\xc3\xa9");
  EXPECT_EQ(FirstChars(mixed, 9), "012345678");
  EXPECT_EQ(LastChars(mixed, 10),
            "\xc3\xa9"
            "bcdefghij");
}

}  // namespace
}  // namespace velk
