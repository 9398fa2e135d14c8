/*
 * Parses URL text into Url parts, writes them back, resolves relative references, normalises, and
 * joins path elements. ParseUrl first rejects whitespace, control bytes and bad percent escapes
 * over the whole text, then peels off the fragment, query, scheme and authority in that order,
 * leaving the rest as the path with its leading slash. ResolveReference works on parsed Urls and
 * uses Merge and RemoveDotSegments for paths; Normalize only rewrites escapes and case. JoinURL
 * parses its base, joins through JoinURLPath's rooted cleaning, and writes the result back with
 * Url::String, whose added prefixes keep the text re-parseable into the same parts.
 */
#include "common/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace velk {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// OR-ing 0x20 folds ASCII upper case into lower case ('A' to 'a'); digits already carry that bit.
bool IsHex(char c) { return IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
// Callers pass only characters that IsHex accepts.
int HexValue(char c) { return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}
bool IsControlOrSpace(char c) {
  return static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) == 0x7F;
}

// A valid escape "%XY" starts at text[i].
bool IsEscapeAt(std::string_view text, size_t i) {
  // The test i + 2 < size keeps both hex digits inside the text, so a '%' in the last two bytes is
  // never an escape.
  return i + 2 < text.size() && text[i] == '%' && IsHex(text[i + 1]) && IsHex(text[i + 2]);
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool IsScheme(std::string_view s) {
  if (s.empty() || !IsAlpha(s[0])) return false;
  for (char c : s) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Quotes text for an error message; bytes that would break the line show as
// \xNN.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // A plain space stays readable; other control bytes and DEL show as \xNN.
    if (IsControlOrSpace(c) && c != ' ') {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(c));
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// One character for an error message: printable ASCII in quotes, any other
// byte as \xNN.
std::string CharText(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b > 0x20 && b < 0x7F ? fmt::format("'{}'", c) : fmt::format("\\x{:02X}", b);
}

Error ParseError(std::string_view text, std::string_view reason) {
  return Error(EINVAL, fmt::format("parse URL {}: {}", Quote(text), reason));
}

// Splits "[userinfo@]host[:port]" into `url`; returns the reason it is
// malformed, or an empty text.
std::string ParseAuthority(std::string_view authority, Url* url) {
  // The last '@' splits, so any earlier '@' stays in the userinfo and the host never holds one.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url->has_userinfo = true;
    url->userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority, port;
  bool has_port = false;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    // The host keeps its brackets, and only what lies between them is checked: "[::1]:8080" gives
    // host "[::1]" and port "8080".
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return fmt::format("unexpected {} after ']'", Quote(rest));
    has_port = !rest.empty();
    if (has_port) port = rest.substr(1);
    for (char c : host.substr(1, host.size() - 2)) {
      if (!IsUnreserved(c) && !IsSubDelim(c) && c != ':' && c != '%') {
        return "invalid character " + CharText(c) + " in IP literal";
      }
    }
  } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
    // Without brackets the first ':' splits, so "h:80:90" leaves port "80:90", which the digit
    // check below rejects.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    has_port = true;
  }
  if (host.empty() || host[0] != '[') {
    for (char c : host) {
      // Bytes beyond ASCII pass: internationalised names are written raw.
      if (!IsUnreserved(c) && !IsSubDelim(c) && c != '%' && static_cast<unsigned char>(c) < 0x80) {
        return "invalid character " + CharText(c) + " in host";
      }
    }
  }
  // An empty port passes, so "host:" parses with has_port true and an empty port; Normalize later
  // clears has_port for it.
  if (!std::all_of(port.begin(), port.end(), IsDigit)) {
    return fmt::format("invalid port {} after host", Quote(fmt::format(":{}", port)));
  }
  // Host and port are stored only once everything is valid; userinfo was already set at the start.
  url->host = host;
  url->has_port = has_port;
  url->port = port;
  return {};
}

std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  const auto pop_segment = [&out] {
    const size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  // Each step moves one input segment to out or removes one from out: "/a/b/../c/./d" gives
  // "/a/c/d", and a final "/.." leaves a trailing slash, so "/a/b/.." gives "/a/".
  while (!in.empty()) {
    // A leading "../" or "./" of a relative path is dropped outright, and pop_segment on an empty
    // out removes nothing.
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      pop_segment();
    } else if (in == "/..") {
      in = "/";
      pop_segment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Copies the segment with its leading slash, up to but not including the next slash.
      const size_t end = in.find('/', 1);
      out.append(in.substr(0, end));
      in.remove_prefix(end == std::string_view::npos ? in.size() : end);
    }
  }
  return out;
}

std::string Merge(const Url& base, std::string_view ref_path) {
  if (base.has_authority && base.path.empty()) return "/" + std::string(ref_path);
  const size_t slash = base.path.rfind('/');
  // Otherwise the last segment of the base path is replaced: "/a/b" with "c" gives "/a/c".
  if (slash == std::string::npos) return std::string(ref_path);
  return base.path.substr(0, slash + 1) + std::string(ref_path);
}

void CopyAuthority(const Url& from, Url* to) {
  to->has_authority = from.has_authority;
  to->has_userinfo = from.has_userinfo;
  to->userinfo = from.userinfo;
  to->host = from.host;
  to->has_port = from.has_port;
  to->port = from.port;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }
char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c & ~0x20) : c; }

// Upper-case hex in escapes, escaped unreserved characters decoded, and with
// `lower_case` the other letters in lower case. Decoding and case are done in
// one pass so that a decoded letter gets the same case as a written one.
std::string NormalizeEscapes(std::string_view text, bool lower_case = false) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!IsEscapeAt(text, i)) {
      out += lower_case ? AsciiLower(text[i]) : text[i];
      continue;
    }
    // Only unreserved characters are decoded: "%7e" becomes '~', while "%2f" stays escaped as
    // "%2F", because a decoded '/' would split a segment.
    const char decoded = static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
    if (IsUnreserved(decoded)) {
      // With lower_case, "%41" yields 'a', the same as a written 'A'.
      out += lower_case ? AsciiLower(decoded) : decoded;
    } else {
      out += '%';
      out += AsciiUpper(text[i + 1]);
      out += AsciiUpper(text[i + 2]);
    }
    i += 2;
  }
  return out;
}

// Percent-encodes what cannot stand in a path segment as written.
std::string EscapePathText(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A '%' that already starts a valid escape is kept, so "a%20b" stays as it is and "100%"
    // becomes "100%25".
    if (IsControlOrSpace(c) || c == '?' || c == '#' || (c == '%' && !IsEscapeAt(text, i))) {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

// "/" followed by the non-empty segments of `path`, with "." dropped and ".."
// taking away the segment before it (never climbing above the root).
std::string CleanRootedPath(std::string_view path) {
  std::string out;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // Out is empty whenever it has no slash, so rfind's npos becomes out.size() through min and
      // the erase does nothing; ".." at the root stays at the root.
      out.erase(std::min(out.size(), out.rfind('/')));
      continue;
    }
    out += '/';
    out += segment;
  }
  // Worked: "a//b/./../c" gives "/a/c"; an empty result is "/".
  return out.empty() ? "/" : out;
}

}  // namespace

std::string Url::Authority() const {
  if (!has_authority) return {};
  std::string out;
  if (has_userinfo) out += userinfo + "@";
  out += host;
  if (has_port) out += ":" + port;
  return out;
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (has_authority) {
    out += "//" + Authority();
    // A path under an authority must start with '/', or it would run into the host.
    if (!path.empty() && path[0] != '/') out += '/';
  } else if (path.starts_with("//")) {
    // A path starting with "//" would read back as an authority; "/." in front keeps it a path.
    out += "/.";
  } else if (scheme.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos) {
    // A first segment holding ':' would read back as a scheme, so "a:b" is written "./a:b".
    out += "./";
  }
  out += path;
  if (has_query) out += "?" + query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

Result<Url> ParseUrl(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (IsControlOrSpace(text[i])) {
      // Positions in the message are 1-based.
      return ParseError(text, fmt::format("space or control character at byte {}", i + 1));
    }
    if (text[i] == '%' && !IsEscapeAt(text, i)) {
      return ParseError(text, "invalid percent escape " + Quote(text.substr(i, 3)));
    }
  }
  Url url;
  std::string_view rest = text;
  // The fragment is cut first, so a '?' after '#' belongs to the fragment; the query is cut next,
  // so neither can end the authority.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.has_fragment = true;
    url.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const size_t question = rest.find('?'); question != std::string_view::npos) {
    url.has_query = true;
    url.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  // A ':' counts only when it comes before any '/': "a/b:c" has no scheme.
  if (const size_t colon = rest.find_first_of(":/");
      colon != std::string_view::npos && rest[colon] == ':') {
    if (!IsScheme(rest.substr(0, colon))) {
      return ParseError(text, fmt::format("missing scheme: first path segment {} holds ':'",
                                          Quote(rest.substr(0, rest.find('/')))));
    }
    url.scheme = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    url.has_authority = true;
    // The authority ends at the next '/' or at the end, since the query and fragment are already
    // gone.
    if (std::string reason = ParseAuthority(rest.substr(0, slash), &url); !reason.empty()) {
      return ParseError(text, reason);
    }
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash);
  }
  // The path keeps its leading '/' when it had one.
  url.path = rest;
  return url;
}

Url ResolveReference(const Url& base, const Url& ref) {
  Url target;
  // A reference with a scheme is used whole; only its dot segments are removed.
  if (!ref.scheme.empty()) {
    target = ref;
    target.path = RemoveDotSegments(ref.path);
  } else {
    if (ref.has_authority) {
      CopyAuthority(ref, &target);
      target.path = RemoveDotSegments(ref.path);
      target.has_query = ref.has_query;
      target.query = ref.query;
    } else {
      // An empty reference path keeps the base path, and keeps the base query unless the reference
      // brings its own.
      if (ref.path.empty()) {
        target.path = base.path;
        target.has_query = ref.has_query || base.has_query;
        target.query = ref.has_query ? ref.query : base.query;
      } else {
        target.path =
            RemoveDotSegments(ref.path.starts_with("/") ? ref.path : Merge(base, ref.path));
        target.has_query = ref.has_query;
        target.query = ref.query;
      }
      CopyAuthority(base, &target);
    }
    target.scheme = base.scheme;
  }
  // The fragment always comes from the reference, even when it is absent.
  target.has_fragment = ref.has_fragment;
  target.fragment = ref.fragment;
  return target;
}

Url Normalize(const Url& url) {
  Url out = url;
  // Only scheme and host letters are lowered; userinfo, path, query and fragment keep their case,
  // and only their escapes are rewritten.
  for (char& c : out.scheme) c = AsciiLower(c);
  out.userinfo = NormalizeEscapes(out.userinfo);
  out.host = NormalizeEscapes(out.host, /*lower_case=*/true);
  out.path = NormalizeEscapes(out.path);
  out.query = NormalizeEscapes(out.query);
  out.fragment = NormalizeEscapes(out.fragment);
  // An empty port says nothing, so "h:" and "h" normalise alike.
  if (out.port.empty()) out.has_port = false;
  return out;
}

std::string JoinURLPath(std::string_view path, std::string_view elem) {
  // The result is always rooted and has no empty, "." or ".." segments, so a trailing slash is
  // dropped.
  return CleanRootedPath(std::string(path) + "/" + EscapePathText(elem));
}

Result<std::string> JoinURL(std::string_view base, std::string_view elem) {
  auto url = ParseUrl(base);
  if (!url) return url.error();
  std::string joined = JoinURLPath(url->path, elem);
  // A relative path stays relative; one under an authority needs its slash.
  if (!url->path.starts_with("/") && !url->has_authority) joined.erase(0, 1);
  url->path = std::move(joined);
  return url->String();
}

}  // namespace velk
