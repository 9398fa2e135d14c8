#include "vkc/queue_listing.h"

#include <gtest/gtest.h>

#include <string>

#include "common/text_width.h"

namespace velk::vkc {
namespace {

struct Fit {
  std::string text;
  int width;
  std::string want;
};

TEST(TruncateMiddle, FitsToExactCharacterCount) {
  const Fit cases[] = {
      {"", 3, "   "},
      {"abcdefghijk", 11, "abcdefghijk"},   // exactly the width: whole
      {"abcdefghijkl", 11, "abcde…hijkl"},  // odd width: no blank
      {"abcdefghijkl", 10, "abcd…ijkl "},   // even width: one blank
      {"short", 11, "short      "},
      {std::string(51, 'n'), 50, std::string(24, 'n') + "…" + std::string(24, 'n') + " "},
      {std::string(40, 'u'), 36, std::string(17, 'u') + "…" + std::string(17, 'u') + " "},
      {std::string(36, 'f'), 35, std::string(17, 'f') + "…" + std::string(17, 'f')},
      {std::string(38, 'm'), 37, std::string(18, 'm') + "…" + std::string(18, 'm')},
  };
  for (const Fit& c : cases) EXPECT_EQ(truncateMiddle(c.text, c.width), c.want) << c.text;
}

TEST(TruncateMiddle, CutsBetweenWholeCharacters) {
  // 12 characters, 36 bytes: the cut counts characters, never bytes.
  std::string wide = "日本語のテキストです長い";
  EXPECT_EQ(truncateMiddle(wide, 11), "日本語のテ…トです長い");
  EXPECT_EQ(CharCount(truncateMiddle(wide, 11)), 11u);
  EXPECT_EQ(truncateMiddle("ééééééé", 5), "éé…éé");
  EXPECT_EQ(truncateMiddle("ab\xff\xfe"
                           "cdef",
                           5),
            "ab…ef");
}

TEST(TruncateMiddle, TinyWidthsStillGiveTheEllipsis) {
  EXPECT_EQ(truncateMiddle("abc", 1), "…");
  EXPECT_EQ(truncateMiddle("abc", 2), "… ");
  EXPECT_EQ(truncateMiddle("abc", 0), "…");
}

}  // namespace
}  // namespace velk::vkc
