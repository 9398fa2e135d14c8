// Debug dumps of byte buffers into the log, sixteen bytes per line.
//
// A row shows up to 16 bytes as "%02X " columns (three blanks for each
// position past the end of the data), then " | ", then each byte read as a
// Latin-1 code point: written as that character in UTF-8 when it is
// printable (letters, marks, numbers, punctuation, symbols, the ASCII
// space), else ".". Control bytes (0x00-0x1F, 0x7F-0x9F), the no-break
// space 0xA0 and the soft hyphen 0xAD therefore show as ".".
//
// Thread rules: the free functions are safe to call from any thread; each
// row is one Log() line, so rows of two concurrent dumps may alternate but
// never mix within a line. A HexDumpWriter belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

// Bytes per dump row.
inline constexpr size_t kHexDumpRowBytes = 16;

// The rows for the first `maxChars` bytes of `bytes`; `maxChars` of 0 or
// less, or larger than the length, means all of them. Empty input gives no
// rows. Rows carry no line break.
std::vector<std::string> HexDumpRows(std::string_view bytes, int64_t maxChars);

// One row for `row` (at most kHexDumpRowBytes bytes).
std::string HexDumpRow(std::string_view row);

// Logs HexDumpRows(bytes, maxChars), one line per row. Writes nothing for an
// empty buffer.
void PrintHexAndASCII(std::string_view bytes, int64_t maxChars);

// The streaming form of PrintHexAndASCII for bodies that are never held in
// memory whole: Write() takes the body chunk by chunk in any sizes and logs
// each row as soon as its 16 bytes are in; Finish() logs the last, partial
// row. The logged rows are the same as PrintHexAndASCII of the whole body.
class HexDumpWriter {
 public:
  // `max_bytes` of 0 or less dumps everything written; otherwise only the
  // first `max_bytes` bytes are dumped and the rest is ignored.
  explicit HexDumpWriter(int64_t max_bytes = 0) : limit_(max_bytes) {}
  HexDumpWriter(const HexDumpWriter&) = delete;
  HexDumpWriter& operator=(const HexDumpWriter&) = delete;
  // Finishes a dump the owner did not finish, so no bytes go unlogged.
  ~HexDumpWriter() { Finish(); }

  void Write(std::string_view chunk);
  // Logs the pending partial row, if any. Later writes start a new row.
  void Finish();

 private:
  int64_t limit_;        // <= 0: no limit
  int64_t seen_ = 0;     // bytes accepted so far, counted against limit_
  std::string pending_;  // bytes of the current, not yet full row
};

}  // namespace velk
