#include "common/hex_dump.h"

#include <algorithm>

#include "common/logger.h"

namespace velk {
namespace {

// Whether the Latin-1 code point `c` is in a printable Unicode category
// (L*, M*, N*, P*, S*) or is the ASCII space. Below 0x80 that is the ASCII
// graphic range; in 0x80-0xFF the C1 controls (Cc), the no-break space
// (Zs) and the soft hyphen (Cf) are the only code points outside those
// categories. The Latin-1 block is fixed, so no table lookup is needed.
bool IsPrintableLatin1(unsigned char c) {
  if (c < 0x80) return c >= 0x20 && c != 0x7F;
  return c > 0xA0 && c != 0xAD;
}

void AppendDisplayChar(std::string& out, unsigned char c) {
  if (!IsPrintableLatin1(c)) {
    out += '.';
  } else if (c < 0x80) {
    out += static_cast<char>(c);
  } else {  // two-byte UTF-8 form of U+0080..U+00FF
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string HexDumpRow(std::string_view row) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(kHexDumpRowBytes * 3 + 3 + row.size() * 2);
  for (size_t i = 0; i < kHexDumpRowBytes; ++i) {
    if (i < row.size()) {
      auto c = static_cast<unsigned char>(row[i]);
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
      out += ' ';
    } else {
      out += "   ";
    }
  }
  out += " | ";
  for (char c : row) AppendDisplayChar(out, static_cast<unsigned char>(c));
  return out;
}

std::vector<std::string> HexDumpRows(std::string_view bytes, int64_t maxChars) {
  if (maxChars > 0 && static_cast<uint64_t>(maxChars) < bytes.size()) {
    bytes = bytes.substr(0, static_cast<size_t>(maxChars));
  }
  std::vector<std::string> rows;
  rows.reserve((bytes.size() + kHexDumpRowBytes - 1) / kHexDumpRowBytes);
  for (size_t at = 0; at < bytes.size(); at += kHexDumpRowBytes) {
    rows.push_back(HexDumpRow(bytes.substr(at, kHexDumpRowBytes)));
  }
  return rows;
}

void PrintHexAndASCII(std::string_view bytes, int64_t maxChars) {
  HexDumpWriter writer(maxChars);
  writer.Write(bytes);
  writer.Finish();
}

void HexDumpWriter::Write(std::string_view chunk) {
  if (limit_ > 0) {
    int64_t room = limit_ - seen_;
    if (room <= 0) return;
    if (static_cast<uint64_t>(room) < chunk.size()) chunk = chunk.substr(0, room);
  }
  seen_ += static_cast<int64_t>(chunk.size());

  // Complete the pending row first, then log whole rows straight from the
  // chunk, so a large body is never copied as a whole.
  if (!pending_.empty()) {
    size_t take = std::min(kHexDumpRowBytes - pending_.size(), chunk.size());
    pending_.append(chunk.substr(0, take));
    chunk.remove_prefix(take);
    if (pending_.size() < kHexDumpRowBytes) return;
    Log(HexDumpRow(pending_));
    pending_.clear();
  }
  while (chunk.size() >= kHexDumpRowBytes) {
    Log(HexDumpRow(chunk.substr(0, kHexDumpRowBytes)));
    chunk.remove_prefix(kHexDumpRowBytes);
  }
  pending_.assign(chunk);
}

void HexDumpWriter::Finish() {
  if (pending_.empty()) return;
  Log(HexDumpRow(pending_));
  pending_.clear();
}

}  // namespace velk
