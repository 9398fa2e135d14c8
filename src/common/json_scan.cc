#include "common/json_scan.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "common/ascii_run.h"

namespace velk {
namespace {

// The first byte from `p` on that stops a string's plain run, or `end`:
// the closing quote, an escape, a control character (not allowed raw) or
// the lead of a UTF-8 sequence.
const char* SkipPlainRun(const char* p, const char* end) {
  using namespace ascii_run_internal;
  return FirstStop(p, end, [](uint64_t w) {
    return BytesBelow(w, 0x20) | BytesEqual(w, '"') | BytesEqual(w, '\\') | w;
  });
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

bool JsonScanner::ReadBool(bool& out) {
  switch (Peek()) {
    case 't':
      out = true;
      return TakeWord("true");
    case 'f':
      out = false;
      return TakeWord("false");
    default:
      return false;
  }
}

size_t JsonScanner::Utf8Length() const {
  // Well-formed sequences as RFC 3629 has them: no overlong forms, no
  // surrogates, nothing above U+10FFFF.
  const auto* s = reinterpret_cast<const unsigned char*>(p_);
  const size_t left = static_cast<size_t>(end_ - p_);
  auto in = [](unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; };
  const unsigned char c = s[0];
  if (in(c, 0xC2, 0xDF)) return left >= 2 && in(s[1], 0x80, 0xBF) ? 2 : 0;
  if (in(c, 0xE0, 0xEF)) {
    if (left < 3) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return in(s[1], lo, hi) && in(s[2], 0x80, 0xBF) ? 3 : 0;
  }
  if (in(c, 0xF0, 0xF4)) {
    if (left < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return in(s[1], lo, hi) && in(s[2], 0x80, 0xBF) && in(s[3], 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

bool JsonScanner::ReadString(std::string& out) {
  out.clear();
  if (Peek() != '"') return false;
  ++p_;
  for (;;) {
    const char* run = p_;
    p_ = SkipPlainRun(p_, end_);
    out.append(run, static_cast<size_t>(p_ - run));
    if (p_ == end_) return false;
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c >= 0x80) {
      const size_t n = Utf8Length();
      if (n == 0) return false;
      out.append(p_, n);
      p_ += n;
      continue;
    }
    if (c != '\\' || end_ - p_ < 2) return false;  // a raw control character, or cut off
    const char e = p_[1];
    p_ += 2;
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto hex4 = [this](uint32_t& v) {
          if (end_ - p_ < 4) return false;
          v = 0;
          for (int i = 0; i < 4; ++i) {
            const int h = HexValue(p_[i]);
            if (h < 0) return false;
            v = v * 16 + static_cast<uint32_t>(h);
          }
          p_ += 4;
          return true;
        };
        uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate on its own
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low = 0;
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        AppendUtf8(out, cp);
        break;
      }
      default:
        return false;
    }
  }
}

bool JsonScanner::ReadPlainString(std::string_view& text) {
  if (Peek() != '"') return false;
  const char* const start = p_ + 1;
  const char* const stop = SkipPlainRun(start, end_);
  if (stop == end_ || *stop != '"') return false;
  text = std::string_view(start, static_cast<size_t>(stop - start));
  p_ = stop + 1;
  return true;
}

bool JsonScanner::SkipString() {
  // Strings that are skipped are rare enough (members no record has) that
  // decoding them into a scratch buffer costs nothing worth a second path.
  std::string scratch;
  return ReadString(scratch);
}

bool JsonScanner::SkipNumber() {
  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  if (p_ < end_ && *p_ == '-') ++p_;
  if (p_ == end_ || !IsDigit(*p_)) return false;
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || !IsDigit(*p_)) return false;
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !IsDigit(*p_)) return false;
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  return true;
}

bool JsonScanner::NumberToken(std::string_view& token) {
  const char c = Peek();
  if (c != '-' && !IsDigit(c)) return false;
  const char* start = p_;
  if (!SkipNumber()) return false;
  token = std::string_view(start, static_cast<size_t>(p_ - start));
  return true;
}

bool JsonScanner::ReadInteger(int64_t& out) {
  // The usual case, a short plain integer ("0", "-7", up to 18 digits with
  // no leading zero) followed by no digit, point or exponent, is converted
  // as it is read; anything else takes the general way below.
  if (Peek() != '\0') {
    const char* q = p_;
    const bool negative = *q == '-';
    if (negative) ++q;
    const char* const digits = q;
    uint64_t value = 0;
    if (q < end_ && *q == '0') {
      ++q;
    } else {
      while (q < end_ && IsDigit(*q) && q - digits < 18)
        value = value * 10 + static_cast<uint64_t>(*q++ - '0');
    }
    if (q > digits && (q == end_ || (!IsDigit(*q) && *q != '.' && *q != 'e' && *q != 'E'))) {
      out = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
      p_ = q;
      return true;
    }
  }
  std::string_view token;
  if (!NumberToken(token)) return false;
  // A fraction or an exponent makes it no integer, whatever its value.
  if (token.find_first_of(".eE") != std::string_view::npos) return false;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), out);
  return ec == std::errc() && end == token.data() + token.size();
}

bool JsonScanner::ReadDouble(double& out) {
  std::string_view token;
  if (!NumberToken(token)) return false;
  if (token.find_first_of(".eE") == std::string_view::npos) {
    // An integer token converts as an integer would ("-0" is plus zero);
    // one too long for int64_t is left to the full parser.
    int64_t whole = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), whole);
    if (ec != std::errc() || end != token.data() + token.size()) return false;
    out = static_cast<double>(whole);
    return true;
  }
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), out);
  return ec == std::errc() && end == token.data() + token.size();
}

bool JsonScanner::SkipValue(int depth, std::string_view* span) {
  const char c = Peek();
  const char* start = p_;
  bool ok = false;
  switch (c) {
    case '{':
    case '[': {
      if (depth + 1 > kMaxScanDepth) return false;
      const char close = c == '{' ? '}' : ']';
      ++p_;
      if (Peek() == close) {
        ++p_;
        ok = true;
        break;
      }
      for (bool more = true; more;) {
        if (c == '{' && (!SkipString() || !Take(':'))) return false;
        if (!SkipValue(depth + 1) || !NextInList(close, more)) return false;
      }
      ok = true;
      break;
    }
    case '"':
      ok = SkipString();
      break;
    case 't':
      ok = TakeWord("true");
      break;
    case 'f':
      ok = TakeWord("false");
      break;
    case 'n':
      ok = TakeWord("null");
      break;
    default: {
      // The full parser refuses a number too large for a double, so one
      // that does not convert cleanly is left to it.
      double value = 0;
      ok = (c == '-' || IsDigit(c)) && ReadDouble(value);
      break;
    }
  }
  if (ok && span != nullptr) *span = std::string_view(start, static_cast<size_t>(p_ - start));
  return ok;
}

}  // namespace velk
