// JSON5 reader: turns JSON5 text (configuration files such as vexdconf.json5
// and .vkcrc) into a JSON value.
//
// The whole JSON5 grammar is read: // and /* */ comments, trailing commas,
// single-quoted strings, unquoted keys (ECMAScript IdentifierName, unicode
// escapes included), hexadecimal numbers, Infinity and NaN with either sign,
// leading and trailing decimal points, an explicit plus sign, every string
// escape (\x, \u with surrogate pairs, \0, line continuations, identity
// escapes) and every JSON5 white space character (U+FEFF and other Zs too).
//
// Thread rules: a pure function of its argument, safe to call from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "common/error.h"

namespace velk {

// Deepest nesting of arrays and objects that ParseJson5 accepts. Bounding it
// keeps hostile input from exhausting the stack.
inline constexpr int kJson5MaxDepth = 512;

// Longest number literal accepted, in bytes (sign and prefix included).
inline constexpr size_t kJson5MaxNumberLength = 1000;

// The failure for empty or cut-off JSON text, from this reader and from the
// wire decoder alike: kind EBADMSG, message exactly
// "unexpected end of JSON input".
Error EndOfJsonInput();

// Whether `err` is EndOfJsonInput or wraps it, whatever its text now reads.
bool IsEndOfInput(const Error& err);

// Parses one JSON5 value that makes up the whole of `text` (white space and
// comments around it are allowed).
//
// Success: the value. Object members keep their order of appearance; a key
// that repeats keeps its first position and takes its last value. A number
// written without fraction or exponent (decimal or hexadecimal) becomes an
// integer when it fits int64, an unsigned integer when it is positive and fits
// uint64, and a double otherwise; every other number is a double, with
// ECMAScript's rounding (out of range becomes +/-Infinity or +/-0). A zero
// with a minus sign ("-0", "-0x0") is the double -0.0, as in ECMAScript.
// Strings are UTF-8; they may hold U+0000.
//
// Failure, kind EBADMSG:
//   - empty input, input of only white space or comments, or input that ends
//     before the value does (an open string, array, object or comment): the
//     message is exactly "unexpected end of JSON input";
//   - anything else reads "json5: line L column C: <what>", with 1-based line
//     and column (columns count characters, not bytes; CR, LF, CRLF, U+2028
//     and U+2029 each end a line), for instance
//     "json5: line 3 column 7: unexpected character '}'". This covers invalid
//     UTF-8, lone surrogates in \u escapes, nesting deeper than
//     kJson5MaxDepth and number literals longer than kJson5MaxNumberLength.
Result<nlohmann::ordered_json> ParseJson5(std::string_view text);

}  // namespace velk
