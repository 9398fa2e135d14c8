/*
 * Reads lenient JSON5 by rewriting it token by token into plain JSON, then handing that to
 * nlohmann's non-throwing parser. As a result, any unsupported form ends as one generic EBADMSG.
 * SkipBlank and CopyString advance a shared position and report unterminated comments or strings
 * with the offset where they started. FindMember then looks values up in the parsed tree.
 */
#include "testbed/orvix/json5_lite.h"

#include <strings.h>

#include <cctype>
#include <string>

namespace velk::standin {
namespace {

bool IsNameStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}
bool IsNameChar(char c) { return IsNameStart(c) || std::isdigit(static_cast<unsigned char>(c)); }

// Skips white space and comments from `pos`; false for an unterminated
// block comment.
bool SkipBlank(std::string_view text, size_t& pos) {
  // A "//" comment runs to the end of the line. A lone "/" is not blank; it is copied on, and the
  // JSON reader rejects it.
  while (pos < text.size()) {
    char c = text[pos];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++pos;
    } else if (text.substr(pos, 2) == "//") {
      size_t end = text.find('\n', pos);
      pos = end == std::string_view::npos ? text.size() : end + 1;
    } else if (text.substr(pos, 2) == "/*") {
      size_t end = text.find("*/", pos + 2);
      if (end == std::string_view::npos) return false;
      pos = end + 2;
    } else {
      break;
    }
  }
  return true;
}

// Copies the string that starts at `pos` (either quote) as a JSON string;
// false when it does not end.
bool CopyString(std::string_view text, size_t& pos, std::string& out) {
  char quote = text[pos++];
  out += '"';
  while (pos < text.size()) {
    char c = text[pos++];
    if (c == quote) {
      out += '"';
      return true;
    }
    // Every escape except \' passes through unchanged, so JSON's own escapes keep their meaning. A
    // backslash as the last character is copied as is, and the string then fails as unterminated.
    if (c == '\\' && pos < text.size()) {
      char next = text[pos++];
      if (next == '\'') {
        out += '\'';  // JSON has no \' escape
      } else {
        out += '\\';
        out += next;
      }
    } else if (c == '"') {
      out += "\\\"";  // only reachable inside a single-quoted string
    } else {
      out += c;
    }
  }
  return false;
}

Error Malformed(std::string_view what, size_t pos) {
  return Error(EBADMSG, "read JSON5: " + std::string(what) + " at offset " + std::to_string(pos));
}

}  // namespace

Result<nlohmann::json> ParseJson5Lite(std::string_view text) {
  // Rewrites the text as plain JSON, then lets nlohmann read it.
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    if (!SkipBlank(text, pos)) return Malformed("unterminated comment", start);
    // A run of blanks and comments becomes one space, which keeps adjacent tokens such as "1 2"
    // apart in the output.
    if (pos != start) {
      out += ' ';
      continue;
    }
    char c = text[pos];
    if (c == '"' || c == '\'') {
      if (!CopyString(text, pos, out)) return Malformed("unterminated string", start);
    } else if (IsNameStart(c)) {
      while (pos < text.size() && IsNameChar(text[pos])) ++pos;
      std::string_view name = text.substr(start, pos - start);
      size_t after = pos;
      if (!SkipBlank(text, after)) return Malformed("unterminated comment", pos);
      // A bare name counts as a member key only when the next non-blank character is ':'; for
      // example, {id: 1} becomes {"id": 1}.
      bool is_key = after < text.size() && text[after] == ':';
      if (is_key) {
        out += '"';
        out += name;
        out += '"';
      } else {
        out += name;  // true, false, null; anything else fails in the JSON reader
      }
    } else if (c == ',') {
      size_t after = pos + 1;
      if (!SkipBlank(text, after)) return Malformed("unterminated comment", pos);
      // A comma followed only by blanks and a closing brace or bracket is dropped: [1, 2, ]
      // becomes [1, 2 ].
      bool trailing = after < text.size() && (text[after] == '}' || text[after] == ']');
      if (!trailing) out += ',';
      ++pos;
    } else {
      out += c;
      ++pos;
    }
  }
  auto doc = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error(EBADMSG, "read JSON5: not a valid JSON5 document");
  return doc;
}

const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto exact = object.find(std::string(name));
  if (exact != object.end()) return &*exact;
  // nlohmann::json keeps object keys sorted, so when several keys match ignoring case, the lowest
  // in byte order wins: "ID" before "id".
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key().size() == name.size() &&
        strncasecmp(it.key().data(), name.data(), name.size()) == 0) {
      return &it.value();
    }
  }
  return nullptr;
}

}  // namespace velk::standin
