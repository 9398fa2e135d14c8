#include "common/terminal_text.h"

#include <utf8proc.h>

namespace velk {
namespace {

bool isControl(utf8proc_int32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Bytes a character needs that starts with `lead`, 0 for a byte that
// cannot start one.
size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `tail` (shorter than its lead byte announces) may still become a
// whole character once more bytes arrive.
bool mayComplete(std::string_view tail) {
  size_t need = sequenceLength(static_cast<unsigned char>(tail.front()));
  if (need <= tail.size()) return false;
  for (size_t i = 1; i < tail.size(); ++i)
    if ((static_cast<unsigned char>(tail[i]) & 0xC0) != 0x80) return false;
  return true;
}

// Appends the safe form of `text` to `out`; returns how many bytes at the end
// were held back because they may continue in the next chunk (only when
// `streaming`).
size_t appendSafe(std::string& out, std::string_view text, LineBreaks breaks, bool streaming) {
  size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x20 && byte < 0x7F) {
      out += static_cast<char>(byte);
      ++pos;
      continue;
    }
    if (breaks == LineBreaks::kKeep) {
      if (byte == '\n' || byte == '\t') {
        out += static_cast<char>(byte);
        ++pos;
        continue;
      }
      if (byte == '\r') {
        if (pos + 1 == text.size() && streaming) return 1;
        if (pos + 1 < text.size() && text[pos + 1] == '\n') {
          out += "\r\n";
          pos += 2;
          continue;
        }
      }
    }
    std::string_view rest = text.substr(pos);
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(rest.data()),
                                          static_cast<utf8proc_ssize_t>(rest.size()), &cp);
    if (n <= 0 && streaming && mayComplete(rest)) return rest.size();
    if (n <= 0 || isControl(cp)) {
      out += kControlStandIn;
      pos += n <= 0 ? 1 : static_cast<size_t>(n);
      continue;
    }
    out.append(rest.substr(0, static_cast<size_t>(n)));
    pos += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

std::string terminalSafe(std::string_view text, LineBreaks breaks) {
  std::string out;
  out.reserve(text.size());
  appendSafe(out, text, breaks, false);
  return out;
}

std::string TerminalSafeStream::Feed(std::string_view chunk) {
  pending_.append(chunk);
  std::string out;
  out.reserve(pending_.size());
  size_t held = appendSafe(out, pending_, LineBreaks::kKeep, true);
  pending_.erase(0, pending_.size() - held);
  return out;
}

std::string TerminalSafeStream::Finish() {
  std::string out = terminalSafe(pending_, LineBreaks::kKeep);
  pending_.clear();
  return out;
}

}  // namespace velk
