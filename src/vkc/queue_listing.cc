#include "vkc/queue_listing.h"

#include "common/text_width.h"

namespace velk::vkc {

std::string truncateMiddle(std::string_view text, int width) {
  size_t w = width > 0 ? static_cast<size_t>(width) : 0;
  if (CharCount(text) <= w) return PadToChars(text, w);
  size_t half = width > 1 ? static_cast<size_t>((width - 1) / 2) : 0;
  std::string out(FirstChars(text, half));
  out += "…";
  out += LastChars(text, half);
  return PadToChars(out, w);
}

}  // namespace velk::vkc
