// Queue listing: the tables of the active, completed and error queues, and
// the middle-ellipsis fitting of texts into fixed-width columns.
#pragma once

#include <string>
#include <string_view>

namespace velk::vkc {

// `text` fitted to exactly `width` characters (code points, not bytes or
// columns): a text that fits is filled up with blanks; a longer one keeps its
// first and last (width - 1) / 2 characters around "…" and is filled up with
// one blank when `width` is even. Never cuts inside a character.
std::string truncateMiddle(std::string_view text, int width);

}  // namespace velk::vkc
