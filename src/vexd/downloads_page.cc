#include "vexd/downloads_page.h"

namespace velk::vexd {
namespace {

constexpr std::string_view kOpening = "href=\"";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads what a package name needs at `pos`, moving `pos` past it; false
// when the text there is something else. Each step reads a bounded number
// of characters, so one attempt costs O(1) in the page's length.
class NameReader {
 public:
  NameReader(std::string_view text, size_t pos) : text_(text), pos_(pos) {}

  bool Literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  bool Digits() {
    size_t start = pos_;
    while (pos_ < text_.size() && IsDigit(text_[pos_])) {
      if (pos_ - start == kMaxPackageDigits) return false;
      ++pos_;
    }
    return pos_ > start;
  }
  size_t pos() const { return pos_; }

 private:
  std::string_view text_;
  size_t pos_;
};

// The end of a package name starting at `start` (just after the opening
// quote), or npos.
size_t NameEnd(std::string_view page, size_t start, std::string_view os,
               std::string_view processor) {
  NameReader r(page, start);
  bool ok = r.Literal("orvix.") && r.Digits() && r.Literal(".") && r.Digits() && r.Literal("-") &&
            r.Digits() && r.Literal("T") && r.Digits() && r.Literal(".") && r.Literal(os) &&
            r.Literal(".") && r.Literal(processor) && r.Literal(".tar.gz");
  if (!ok) return std::string_view::npos;
  size_t end = r.pos();
  return r.Literal("\"") ? end : std::string_view::npos;
}

}  // namespace

std::vector<std::string> ScanPackageNames(std::string_view page, std::string_view os,
                                          std::string_view processor) {
  std::vector<std::string> names;
  size_t pos = 0;
  for (;;) {
    size_t at = page.find(kOpening, pos);
    if (at == std::string_view::npos) return names;
    size_t start = at + kOpening.size();
    size_t end = NameEnd(page, start, os, processor);
    if (end == std::string_view::npos) {
      pos = at + 1;
      continue;
    }
    names.emplace_back(page.substr(start, end - start));
    pos = end + 1;  // past the closing quote
  }
}

}  // namespace velk::vexd
