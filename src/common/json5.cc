/*
 * Parses JSON5 text into an nlohmann ordered_json value. The whole input is first checked as
 * well-formed UTF-8. A recursive-descent Parser then walks it with one byte offset, decoding code
 * points only where a decision needs them. Each Parse* step advances pos_; on failure it stores an
 * EBADMSG Error with line and column in err_ and returns false, and every caller passes that false
 * straight up until ParseDocument returns err_. Comments and Unicode white space are skipped
 * between tokens, and nesting is bounded by kJson5MaxDepth. Running out of input gives an error
 * tagged kEndOfInput, which IsEndOfInput recognises.
 */
#include "common/json5.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velk {
namespace {

using Json = nlohmann::ordered_json;

// Length of the well-formed UTF-8 sequence at text[i], or 0 when it is not
// one (overlong forms, encoded surrogates and values above U+10FFFF included).
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  // b(k) does no bounds check: b(0) relies on i < text.size(), and every later b(k) is reached
  // only after cont(k) has confirmed k < left.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const size_t left = text.size() - i;
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  const auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms of
  // ASCII.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  // Lead bytes F0 to F4 could reach U+13FFFF; the two checks below narrow them to U+10000 through
  // U+10FFFF.
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Decodes the code point at text[i] of already validated text.
uint32_t DecodeAt(std::string_view text, size_t i, size_t* len) {
  *len = Utf8SequenceLength(text, i);
  const auto b = [&](size_t k) {
    return static_cast<uint32_t>(static_cast<unsigned char>(text[i + k]));
  };
  // For example, C3 A9 takes case 2: (0x03 << 6) | 0x29 = 0xE9.
  switch (*len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  *len = 1;  // not reached on validated text; step over the byte regardless
  return 0xFFFD;
}

void AppendUtf8(std::string* out, uint32_t cp) {
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out->append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// These four line terminators end // comments, count as new lines in error positions, and are
// skipped as space.
bool IsLineTerminator(uint32_t cp) {
  return cp == '\n' || cp == '\r' || cp == 0x2028 || cp == 0x2029;
}

bool IsSpace(uint32_t cp) {
  if (cp == '\t' || cp == '\v' || cp == '\f' || cp == ' ' || cp == 0xA0 || cp == 0xFEFF)
    return true;
  if (IsLineTerminator(cp)) return true;
  // The Zs lookup covers the other Unicode space separators; it is only needed above ASCII, where
  // the literal checks above do not reach.
  return cp > 0x7F && utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_ZS;
}

bool IsDigit(uint32_t cp) { return cp >= '0' && cp <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// utf8proc category values are small integers, so a set of them fits as bits of a uint32_t;
// InCategories shifts by cp's category and tests the low bit.
constexpr uint32_t Categories(std::initializer_list<utf8proc_category_t> list) {
  uint32_t mask = 0;
  for (auto c : list) mask |= 1u << c;
  return mask;
}

bool InCategories(uint32_t cp, uint32_t mask) {
  return (mask >> utf8proc_category(static_cast<utf8proc_int32_t>(cp))) & 1;
}

// ECMAScript IdentifierStart without the escape: UnicodeLetter, '$', '_'.
bool IsIdStart(uint32_t cp) {
  // The ASCII branch answers without a category lookup.
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '$' || cp == '_';
  }
  return InCategories(
      cp, Categories({UTF8PROC_CATEGORY_LU, UTF8PROC_CATEGORY_LL, UTF8PROC_CATEGORY_LT,
                      UTF8PROC_CATEGORY_LM, UTF8PROC_CATEGORY_LO, UTF8PROC_CATEGORY_NL}));
}

// ECMAScript IdentifierPart without the escape.
bool IsIdPart(uint32_t cp) {
  // U+200C and U+200D (zero-width non-joiner and joiner) may continue an identifier but never
  // start one.
  if (IsIdStart(cp) || IsDigit(cp) || cp == 0x200C || cp == 0x200D) return true;
  return cp >= 0x80 && InCategories(cp, Categories({UTF8PROC_CATEGORY_MN, UTF8PROC_CATEGORY_MC,
                                                    UTF8PROC_CATEGORY_ND, UTF8PROC_CATEGORY_PC}));
}

// The value of an integer literal of `magnitude`: int64 when it fits, uint64
// for larger positive ones, a double beyond that. A negative zero stays one.
Json IntegerValue(uint64_t magnitude, bool negative) {
  // An integer cannot hold negative zero, so "-0" becomes the double -0.0.
  if (magnitude == 0 && negative) return -0.0;
  if (!negative) {
    return magnitude <= INT64_MAX ? Json(static_cast<int64_t>(magnitude)) : Json(magnitude);
  }
  // Magnitudes up to 2^63 fit once negated. 0 - magnitude in unsigned arithmetic gives the
  // two's-complement pattern: 5 gives 2^64 - 5, which converts to -5.
  if (magnitude <= static_cast<uint64_t>(INT64_MAX) + 1) {
    return static_cast<int64_t>(0 - magnitude);  // 2^63 wraps to INT64_MIN, as meant
  }
  return -static_cast<double>(magnitude);
}

// The double nearest to an unsigned decimal or "0x" hexadecimal literal, as
// ECMAScript rounds it: glibc's strtod rounds correctly and turns values out
// of range into HUGE_VAL (Infinity) or zero. The C locale keeps '.' the
// decimal point whatever locale the program has set.
double ToDouble(std::string_view literal) {
  // The C locale is created once, on first call, and kept for the life of the process.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  // strtod_l needs a NUL-terminated string, which a string_view does not promise, so the literal
  // is copied.
  const std::string text(literal);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

// How a character appears in an error message: printable ASCII quoted, the
// rest (and the quote itself) as U+XXXX so that messages stay one clean line.
std::string CharText(uint32_t cp) {
  // Space and DEL are excluded along with the quote, so CharText(' ') gives "U+0020" and
  // CharText('\'') gives "U+0027".
  if (cp > 0x20 && cp < 0x7F && cp != '\'') return fmt::format("'{}'", static_cast<char>(cp));
  return fmt::format("U+{:04X}", cp);
}

// A recursive-descent reader over validated UTF-8. Each Parse* function
// returns false after it has stored the failure in err_.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<Json> ParseDocument();

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  // Byte() requires !AtEnd(); each caller checks AtEnd first.
  char Byte() const { return text_[pos_]; }
  uint32_t Peek(size_t* len) const { return DecodeAt(text_, pos_, len); }

  bool Fail(size_t at, std::string_view what);
  bool FailEnd();
  bool FailUnexpected();  // at pos_, end of input included

  bool SkipSpace();
  bool ParseValue(Json* out, int depth);
  template <class ReadElement>
  bool ParseElements(char close, ReadElement read_element);
  bool ParseObject(Json* out, int depth);
  bool ParseArray(Json* out, int depth);
  bool ParseString(std::string* out);
  bool ParseEscape(std::string* out);
  bool ParseHex(size_t digits, uint32_t* value);
  bool ParseUnicodeEscape(uint32_t* cp);
  bool ParseIdentifierName(std::string* out);
  bool ParseKeyword(std::string_view word);
  bool ParseNumber(Json* out);
  bool CheckNumberEnd();

  // A view of the caller's text, which must outlive the Parser. pos_ is a byte offset into it, and
  // err_ holds the last failure.
  std::string_view text_;
  size_t pos_ = 0;
  Error err_;
};

bool Parser::Fail(size_t at, std::string_view what) {
  int line = 1, column = 1;
  // Line and column are recomputed from the start of the text only when a failure is reported;
  // columns count code points, not bytes.
  for (size_t i = 0; i < at && i < text_.size();) {
    size_t len;
    const uint32_t cp = DecodeAt(text_, i, &len);
    i += len;
    if (cp == '\r' && i < at && text_[i] == '\n') ++i;  // CRLF ends one line
    if (IsLineTerminator(cp)) {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  err_ = Error(EBADMSG, fmt::format("json5: line {} column {}: {}", line, column, what));
  return false;
}

bool Parser::FailEnd() {
  // EndOfJsonInput carries the kEndOfInput detail, which sets truncated input apart from other
  // syntax errors.
  err_ = EndOfJsonInput();
  return false;
}

bool Parser::FailUnexpected() {
  if (AtEnd()) return FailEnd();
  size_t len;
  return Fail(pos_, "unexpected character " + CharText(Peek(&len)));
}

Result<Json> Parser::ParseDocument() {
  // The validation pass comes first so that DecodeAt and the byte-wise string copy can assume
  // valid UTF-8 everywhere.
  for (size_t i = 0; i < text_.size();) {
    const size_t len = Utf8SequenceLength(text_, i);
    if (len == 0) {
      Fail(i, fmt::format("invalid UTF-8 byte 0x{:02X}", static_cast<unsigned char>(text_[i])));
      return err_;
    }
    i += len;
  }
  Json value;
  if (!SkipSpace()) return err_;
  // Input that is empty or holds only space and comments is reported as end of input.
  if (AtEnd()) return EndOfJsonInput();
  if (!ParseValue(&value, 0) || !SkipSpace()) return err_;
  if (!AtEnd()) {
    size_t len;
    Fail(pos_, "unexpected character " + CharText(Peek(&len)) + " after top-level value");
    return err_;
  }
  return value;
}

// Skips white space and comments. Fails only on an unterminated block comment.
bool Parser::SkipSpace() {
  while (!AtEnd()) {
    const char b = Byte();
    if (b == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
      // A // comment runs up to the line terminator, which the next pass of the loop then skips as
      // space.
      pos_ += 2;
      size_t len;
      while (!AtEnd() && !IsLineTerminator(Peek(&len))) pos_ += len;
    } else if (b == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
      const size_t close = text_.find("*/", pos_ + 2);
      if (close == std::string_view::npos) {
        pos_ = text_.size();
        return FailEnd();
      }
      pos_ = close + 2;
    } else {
      size_t len;
      if (!IsSpace(Peek(&len))) return true;
      pos_ += len;
    }
  }
  return true;
}

bool Parser::ParseValue(Json* out, int depth) {
  if (AtEnd()) return FailEnd();
  switch (Byte()) {
    case '{':
    case '[':
      // depth counts open containers, and the top-level container is depth 1; refusing before
      // recursing bounds stack use on hostile input.
      if (depth >= kJson5MaxDepth) {
        return Fail(pos_, fmt::format("nesting deeper than {} levels", kJson5MaxDepth));
      }
      return Byte() == '{' ? ParseObject(out, depth + 1) : ParseArray(out, depth + 1);
    case '"':
    case '\'': {
      std::string s;
      if (!ParseString(&s)) return false;
      *out = std::move(s);
      return true;
    }
    // *out is set before the keyword is checked; on failure the caller discards the value anyway.
    case 't':
      *out = true;
      return ParseKeyword("true");
    case 'f':
      *out = false;
      return ParseKeyword("false");
    case 'n':
      *out = nullptr;
      return ParseKeyword("null");
    default:
      // Besides digits and signs, a leading '.' (".5") and a bare 'I' or 'N' (Infinity, NaN) start
      // a number.
      if (IsDigit(static_cast<unsigned char>(Byte())) || Byte() == '+' || Byte() == '-' ||
          Byte() == '.' || Byte() == 'I' || Byte() == 'N') {
        return ParseNumber(out);
      }
      return FailUnexpected();
  }
}

template <class ReadElement>
bool Parser::ParseElements(char close, ReadElement read_element) {
  // Shared loop for objects and arrays. After a comma it checks for the close again, so "[1,]" is
  // accepted. A second comma is passed to read_element, which rejects it as unexpected.
  ++pos_;  // the opening bracket
  if (!SkipSpace()) return false;
  while (true) {
    if (AtEnd()) return FailEnd();
    if (Byte() == close) break;
    if (!read_element() || !SkipSpace()) return false;
    if (AtEnd()) return FailEnd();
    if (Byte() == ',') {
      ++pos_;
      if (!SkipSpace()) return false;
    } else if (Byte() != close) {
      return FailUnexpected();
    }
  }
  ++pos_;
  return true;
}

bool Parser::ParseObject(Json* out, int depth) {
  *out = Json::object();
  // Members go straight into the underlying vector: the object's own insert
  // searches linearly, which would make large objects quadratic.
  auto& members = static_cast<Json::object_t::Container&>(out->get_ref<Json::object_t&>());
  // Maps each key to its slot in members. A duplicate key replaces the earlier value in place:
  // {"a":1,"b":2,"a":3} yields a:3 then b:2.
  std::unordered_map<std::string, size_t> index;
  return ParseElements('}', [&] {
    std::string key;
    size_t len;
    if (Byte() == '"' || Byte() == '\'') {
      if (!ParseString(&key)) return false;
    } else if (Byte() == '\\' || IsIdStart(Peek(&len))) {
      if (!ParseIdentifierName(&key)) return false;
    } else {
      return FailUnexpected();
    }
    if (!SkipSpace()) return false;
    if (AtEnd() || Byte() != ':') return FailUnexpected();
    ++pos_;
    Json value;
    if (!SkipSpace() || !ParseValue(&value, depth)) return false;
    // key is still needed for the index, so the key is moved into members only when it is new.
    if (auto it = index.find(key); it != index.end()) {
      members[it->second].second = std::move(value);
    } else {
      index.emplace(key, members.size());
      members.emplace_back(std::move(key), std::move(value));
    }
    return true;
  });
}

bool Parser::ParseArray(Json* out, int depth) {
  *out = Json::array();
  return ParseElements(']', [&] {
    Json value;
    if (!ParseValue(&value, depth)) return false;
    out->push_back(std::move(value));
    return true;
  });
}

bool Parser::ParseString(std::string* out) {
  // Either quote kind may open a string; the other kind inside it is ordinary text.
  const char quote = Byte();
  ++pos_;
  while (true) {
    if (AtEnd()) return FailEnd();
    const char b = Byte();
    if (b == quote) {
      ++pos_;
      return true;
    }
    if (b == '\\') {
      if (!ParseEscape(out)) return false;
    } else if (b == '\n' || b == '\r') {
      // Only raw CR and LF are refused; a raw U+2028 or U+2029 is kept in the string.
      return Fail(pos_, "line break in string (escape it as \\n)");
    } else {
      // Multi-byte characters are copied byte by byte: the text is valid
      // UTF-8, so no lead byte can be taken for a quote or a backslash.
      out->push_back(b);
      ++pos_;
    }
  }
}

bool Parser::ParseHex(size_t digits, uint32_t* value) {
  *value = 0;
  // Digits accumulate most significant first: "00e9" gives 0xE9, and four digits top out at
  // 0xFFFF.
  for (size_t i = 0; i < digits; ++i) {
    if (AtEnd()) return FailEnd();
    const int v = HexValue(Byte());
    if (v < 0) {
      size_t len;
      return Fail(pos_, "invalid hexadecimal digit " + CharText(Peek(&len)) + " in escape");
    }
    *value = *value * 16 + static_cast<uint32_t>(v);
    ++pos_;
  }
  return true;
}

// Reads "\uXXXX" at pos_, joining a surrogate pair written as two escapes.
bool Parser::ParseUnicodeEscape(uint32_t* cp) {
  const size_t start = pos_;
  pos_ += 2;  // "\u"
  if (!ParseHex(4, cp)) return false;
  if (*cp >= 0xDC00 && *cp <= 0xDFFF) return Fail(start, "lone surrogate in \\u escape");
  if (*cp < 0xD800 || *cp > 0xDBFF) return true;
  if (text_.substr(pos_, 2) != "\\u") return Fail(start, "lone surrogate in \\u escape");
  pos_ += 2;
  uint32_t low;
  if (!ParseHex(4, &low)) return false;
  if (low < 0xDC00 || low > 0xDFFF) return Fail(start, "lone surrogate in \\u escape");
  *cp = 0x10000 + ((*cp - 0xD800) << 10) + (low - 0xDC00);
  return true;
}

bool Parser::ParseEscape(std::string* out) {
  const size_t start = pos_;
  ++pos_;  // backslash
  if (AtEnd()) return FailEnd();
  const char c = Byte();
  uint32_t cp;
  static constexpr std::pair<char, char> kSingleEscapes[] = {{'b', '\b'}, {'f', '\f'}, {'n', '\n'},
                                                             {'r', '\r'}, {'t', '\t'}, {'v', '\v'}};
  for (const auto& [name, value] : kSingleEscapes) {
    if (c == name) {
      out->push_back(value);
      ++pos_;
      return true;
    }
  }
  switch (c) {
    // A "\0" not followed by a digit is a NUL character; "\00" and "\01" are refused as octal.
    case '0':
      // "\0" followed by a digit would be a legacy octal escape.
      if (pos_ + 1 < text_.size() && IsDigit(static_cast<unsigned char>(text_[pos_ + 1]))) {
        return Fail(start, "octal escape in string");
      }
      out->push_back('\0');
      break;
    // \x gives a code point from 0 to 0xFF, encoded as UTF-8, so "\xE9" appends the two bytes C3
    // A9.
    case 'x':
      ++pos_;
      if (!ParseHex(2, &cp)) return false;
      AppendUtf8(out, cp);
      return true;
    case 'u':
      pos_ = start;
      if (!ParseUnicodeEscape(&cp)) return false;
      AppendUtf8(out, cp);
      return true;
    // For "\r" and "\n" nothing is appended; the ++pos_ after the switch steps over the escaped
    // break.
    case '\r':
      // Line continuation: the escaped line break vanishes, CRLF as a whole.
      if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') ++pos_;
      break;
    case '\n':
      break;
    default: {
      // "\1" through "\9" would be octal escapes in ECMAScript and are refused.
      if (IsDigit(static_cast<unsigned char>(c))) return Fail(start, "octal escape in string");
      size_t len;
      // Any other escaped character, including a multi-byte one, is copied as it stands: "\q"
      // gives "q".
      cp = Peek(&len);
      // U+2028 and U+2029 are line terminators, so escaping them continues
      // the line; any other character stands for itself.
      if (cp != 0x2028 && cp != 0x2029) out->append(text_.substr(pos_, len));
      pos_ += len;
      return true;
    }
  }
  ++pos_;
  return true;
}

bool Parser::ParseIdentifierName(std::string* out) {
  bool first = true;
  while (!AtEnd()) {
    const size_t start = pos_;
    size_t len;
    uint32_t cp = Peek(&len);
    if (cp == '\\') {
      if (text_.substr(pos_, 2) != "\\u") {
        // A backslash as the very last byte is reported as end of input rather than as a bad
        // escape.
        if (pos_ + 1 >= text_.size()) return FailEnd();
        return Fail(start, "invalid escape in identifier");
      }
      if (!ParseUnicodeEscape(&cp)) return false;
      if (!(first ? IsIdStart(cp) : IsIdPart(cp))) {
        return Fail(start, "escape " + CharText(cp) + " is not allowed in an identifier");
      }
      AppendUtf8(out, cp);
    } else if (first ? IsIdStart(cp) : IsIdPart(cp)) {
      out->append(text_.substr(pos_, len));
      pos_ += len;
    } else if (first) {
      return FailUnexpected();
    } else {
      break;
    }
    first = false;
  }
  // first is still true only if the input ended before any character was read.
  return first ? FailEnd() : true;
}

bool Parser::ParseKeyword(std::string_view word) {
  for (char c : word) {
    if (AtEnd()) return FailEnd();
    if (Byte() != c) return FailUnexpected();
    ++pos_;
  }
  size_t len;
  if (!AtEnd() && (Byte() == '\\' || IsIdPart(Peek(&len)))) return FailUnexpected();
  return true;
}

// ECMAScript forbids a number directly followed by an identifier character or
// a digit ("1e0x4", "3in").
bool Parser::CheckNumberEnd() {
  size_t len;
  if (!AtEnd() && (Byte() == '\\' || IsIdStart(Peek(&len)) || IsDigit(Peek(&len)))) {
    return FailUnexpected();
  }
  return true;
}

bool Parser::ParseNumber(Json* out) {
  const size_t start = pos_;
  // One sign, '+' included, may come before a number, Infinity or NaN.
  bool negative = false;
  if (Byte() == '+' || Byte() == '-') {
    negative = Byte() == '-';
    ++pos_;
  }
  if (AtEnd()) return FailEnd();
  if (Byte() == 'I') {
    // The sign multiplies Infinity; NaN ignores it.
    if (!ParseKeyword("Infinity")) return false;
    *out = (negative ? -1 : 1) * std::numeric_limits<double>::infinity();
    return true;
  }
  if (Byte() == 'N') {
    if (!ParseKeyword("NaN")) return false;
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  const auto digits = [&] {
    const size_t from = pos_;
    while (!AtEnd() && IsDigit(static_cast<unsigned char>(Byte()))) ++pos_;
    return pos_ - from;
  };
  // The length counts from start, so the sign is included in kJson5MaxNumberLength.
  const auto too_long = [&] { return pos_ - start > kJson5MaxNumberLength; };
  const size_t body = pos_;
  // OR-ing with 0x20 folds 'X' to 'x', so both 0x and 0X prefixes are read as hexadecimal.
  if (Byte() == '0' && pos_ + 1 < text_.size() && (text_[pos_ + 1] | 0x20) == 'x') {
    pos_ += 2;
    const size_t hex = pos_;
    while (!AtEnd() && HexValue(Byte()) >= 0) ++pos_;
    // "0x" with no hex digit after it is refused at the character that follows.
    if (pos_ == hex) return FailUnexpected();
    if (too_long()) return Fail(start, "number literal too long");
    if (!CheckNumberEnd()) return false;
    uint64_t magnitude;
    // from_chars fails once the value passes 64 bits. strtod then reads the whole text from body,
    // "0x" included, as a hexadecimal double.
    const auto [p, ec] = std::from_chars(text_.data() + hex, text_.data() + pos_, magnitude, 16);
    if (ec == std::errc()) {
      *out = IntegerValue(magnitude, negative);
      return true;
    }
    const double d = ToDouble(text_.substr(body, pos_ - body));  // beyond 64 bits
    *out = negative ? -d : d;
    return true;
  }
  const size_t int_digits = digits();
  // A single "0" and "0.5" pass; "01" is refused.
  if (int_digits > 1 && text_[body] == '0') return Fail(body, "number with a leading zero");
  bool integral = true;
  if (!AtEnd() && Byte() == '.') {
    integral = false;
    ++pos_;
    // ".5" and "5." are accepted, and a lone "." is refused.
    if (digits() == 0 && int_digits == 0) return FailUnexpected();
  } else if (int_digits == 0) {
    // A sign with nothing numeric after it, as in "-x", lands here.
    return FailUnexpected();
  }
  if (!AtEnd() && (Byte() == 'e' || Byte() == 'E')) {
    integral = false;
    ++pos_;
    if (!AtEnd() && (Byte() == '+' || Byte() == '-')) ++pos_;
    if (digits() == 0) return FailUnexpected();
  }
  if (too_long()) return Fail(start, "number literal too long");
  if (!CheckNumberEnd()) return false;
  const std::string_view literal = text_.substr(body, pos_ - body);
  uint64_t magnitude;
  // An integer beyond uint64 falls back to a double: "18446744073709551616" (2^64) becomes
  // 1.8446744073709552e19.
  if (integral && std::from_chars(literal.data(), literal.data() + literal.size(), magnitude).ec ==
                      std::errc()) {
    *out = IntegerValue(magnitude, negative);
  } else {
    *out = negative ? -ToDouble(literal) : ToDouble(literal);
  }
  return true;
}

}  // namespace

Result<nlohmann::ordered_json> ParseJson5(std::string_view text) {
  // Each call builds its own Parser, so no parsing state carries over between calls.
  Parser parser(text);
  return parser.ParseDocument();
}

Error EndOfJsonInput() {
  return Error(EBADMSG, "unexpected end of JSON input").WithDetail(Error::Detail::kEndOfInput);
}

// Only errors built by EndOfJsonInput carry this detail.
bool IsEndOfInput(const Error& err) { return err.detail() == Error::Detail::kEndOfInput; }

}  // namespace velk
