// A forward-only reader of JSON text for the wire codec's direct decoding:
// it hands out tokens one at a time (strings decoded, integers converted)
// without building a document tree.
//
// It accepts a subset of what is valid and never words an error: every call
// returns false at the first byte it is not sure of, syntax errors and
// anything unusual alike (a UTF-8 byte order mark, nesting deeper than
// kMaxScanDepth, a non-integer where an integer is asked for). The caller
// then reads the text again through the full parser, which decides and words
// the error. So a true answer must only ever be given for text the full
// parser reads as the same value; false answers cost time, never results.
//
// Thread rules: one scanner per thread; the text must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace velk {

// Deeper values are left to the full parser, which enforces the codec's own
// depth bound; this one is far enough below it to leave no doubt.
inline constexpr int kMaxScanDepth = 500;

class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // The next byte after white space, or '\0' at the end of the text. White
  // space is skipped for good.
  char Peek();
  // True at the end of the text, white space aside.
  bool AtEnd() { return Peek() == '\0' && p_ == end_; }
  // Takes `c` (a structural character) after white space.
  bool Take(char c);
  // Takes the literal null when it comes next; false, and nothing taken,
  // otherwise.
  bool TakeNull();
  // Takes the string `name` when its text comes next exactly as is (quotes
  // around it, no escape in it); false, and nothing taken, otherwise, in
  // which case ReadString still reads whatever string comes. `name` must
  // hold no quote, backslash or control character.
  bool TakeName(std::string_view name);

  // Each reads one value of its kind and nothing else.
  bool ReadString(std::string& out);  // escapes decoded, UTF-8 checked
  // A string of plain ASCII (no escape, no control character, nothing from
  // 0x80 up), its text given where it lies; false, and nothing taken, for
  // any other value, which ReadString may still read.
  bool ReadPlainString(std::string_view& text);
  bool ReadBool(bool& out);
  bool ReadInteger(int64_t& out);  // an integer token that fits int64_t
  bool ReadDouble(double& out);

  // Skips one whole value of any kind, checking it as it goes; `depth` is
  // the nesting the value stands in. `span` receives the value's text.
  bool SkipValue(int depth, std::string_view* span = nullptr);

  // After an object's member or an array's element: true with `more` set
  // when a ',' or the closing `close` follows.
  bool NextInList(char close, bool& more);

  // Bytes of the text taken so far, white space skipped included.
  size_t Consumed() const { return static_cast<size_t>(p_ - begin_); }

 private:
  bool SkipString();
  bool SkipNumber();
  // A number's text, checked against the JSON grammar and taken.
  bool NumberToken(std::string_view& token);
  bool TakeWord(std::string_view word);
  // One UTF-8 sequence starting at p_ (a byte >= 0x80): its length, or 0
  // when it is not well-formed.
  size_t Utf8Length() const;

  const char* begin_;
  const char* p_;
  const char* end_;
};

// The small steps every value takes, defined here so that they inline.

inline bool IsSpaceOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

inline char JsonScanner::Peek() {
  // Compact text, the usual case, has no white space to skip.
  if (p_ != end_ && !IsSpaceOrControl(*p_)) return *p_;
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  return p_ < end_ ? *p_ : '\0';
}

inline bool JsonScanner::Take(char c) {
  if (Peek() != c || p_ == end_) return false;
  ++p_;
  return true;
}

inline bool JsonScanner::TakeWord(std::string_view word) {
  if (static_cast<size_t>(end_ - p_) < word.size() ||
      std::memcmp(p_, word.data(), word.size()) != 0)
    return false;
  p_ += word.size();
  return true;
}

inline bool JsonScanner::TakeName(std::string_view name) {
  // Names are short: compared here byte by byte, the closing quote first,
  // which tells most other names apart at once.
  const size_t n = name.size();
  if (Peek() != '"' || static_cast<size_t>(end_ - p_) < n + 2 || p_[n + 1] != '"') return false;
  for (size_t i = 0; i < n; ++i) {
    if (p_[i + 1] != name[i]) return false;
  }
  p_ += n + 2;
  return true;
}

inline bool JsonScanner::TakeNull() { return Peek() == 'n' && TakeWord("null"); }

inline bool JsonScanner::NextInList(char close, bool& more) {
  const char c = Peek();
  if (p_ == end_) return false;
  if (c == ',') {
    ++p_;
    more = true;
    return true;
  }
  if (c == close) {
    ++p_;
    more = false;
    return true;
  }
  return false;
}

}  // namespace velk
