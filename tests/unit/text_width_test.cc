#include "common/text_width.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace velk
