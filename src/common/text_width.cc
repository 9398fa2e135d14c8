#include "common/text_width.h"

#include <utf8proc.h>

#include "common/ascii_run.h"

namespace velk {
namespace {

// Decodes the character at the front of `text`: its byte length and its code
// point, or -1 for a byte that does not start a valid UTF-8 sequence (which
// then stands alone).
struct Decoded {
  size_t length;
  utf8proc_int32_t code_point;
};

Decoded DecodeFront(std::string_view text) {
  // ASCII, most of what a listing shows, needs no decoder.
  if (const auto byte = static_cast<unsigned char>(text.front()); byte < 0x80) return {1, byte};
  utf8proc_int32_t cp = -1;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                        static_cast<utf8proc_ssize_t>(text.size()), &cp);
  if (n <= 0) return {1, -1};
  return {static_cast<size_t>(n), cp};
}

// Byte offset just after the first `n` characters of `text`.
size_t OffsetOfChar(std::string_view text, size_t n) {
  // In ASCII, most of what a listing shows, each byte is a character.
  if (n <= text.size() && IsAscii(text.substr(0, n))) return n;
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < text.size(); ++i) pos += DecodeFront(text.substr(pos)).length;
  return pos;
}

}  // namespace

size_t DisplayWidth(std::string_view text) {
  size_t width = 0;
  while (!text.empty()) {
    Decoded d = DecodeFront(text);
    if (d.code_point < 0) {
      width += 1;
    } else {
      // utf8proc gives 0 for combining marks, zero-width and control
      // characters and 2 for wide and fullwidth ones, whatever the locale.
      width += static_cast<size_t>(utf8proc_charwidth(d.code_point));
    }
    text.remove_prefix(d.length);
  }
  return width;
}

size_t CharCount(std::string_view text) {
  if (IsAscii(text)) return text.size();
  size_t count = 0;
  while (!text.empty()) {
    text.remove_prefix(DecodeFront(text).length);
    ++count;
  }
  return count;
}

std::string_view FirstChars(std::string_view text, size_t n) {
  return text.substr(0, OffsetOfChar(text, n));
}

std::string_view LastChars(std::string_view text, size_t n) {
  size_t total = CharCount(text);
  if (n >= total) return text;
  return text.substr(OffsetOfChar(text, total - n));
}

std::string PadToWidth(std::string_view text, size_t width) {
  std::string out(text);
  size_t have = DisplayWidth(text);
  if (have < width) out.append(width - have, ' ');
  return out;
}

std::string PadToChars(std::string_view text, size_t count) {
  std::string out(text);
  size_t have = CharCount(text);
  if (have < count) out.append(count - have, ' ');
  return out;
}

}  // namespace velk
