// Display width and character counts of UTF-8 text, independent of the
// locale.
//
// Width is what a terminal gives a text: East Asian wide and fullwidth
// characters take two columns, combining marks, zero-width characters and
// control characters none, everything else one. Character counts are code
// points. Bytes that are not valid UTF-8 count as one column and one
// character each, so any byte string can be measured, padded and cut without
// failing. All functions are pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velk {

// Columns that `text` takes on a terminal.
size_t DisplayWidth(std::string_view text);

// Number of characters (code points; an invalid byte is one) in `text`.
size_t CharCount(std::string_view text);

// The first `n` characters of `text` (all of it when it has fewer).
std::string_view FirstChars(std::string_view text, size_t n);
// The last `n` characters of `text` (all of it when it has fewer).
std::string_view LastChars(std::string_view text, size_t n);

// `text` followed by blanks up to `width` columns; unchanged when it is
// already as wide or wider.
std::string PadToWidth(std::string_view text, size_t width);
// `text` followed by blanks up to `count` characters; unchanged when it
// already has as many or more. This is the fill of a left-aligned field of
// `count` characters.
std::string PadToChars(std::string_view text, size_t count);

}  // namespace velk
