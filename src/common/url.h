// URL references (RFC 3986): parsing, reference resolution, recomposition,
// a normal form, and the path joins that form the dispatcher's command
// endpoint.
//
// A Url keeps every component as written, percent-escapes included, so that
// String() gives back the parsed text and resolution works on text exactly as
// RFC 3986 section 5.2 describes. Nothing here touches the network or looks
// names up.
//
// Thread rules: plain values and pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace velk {

struct Url {
  std::string scheme;  // empty when the reference has none (a valid scheme never is)
  bool has_authority = false;
  bool has_userinfo = false;  // "u@" given, possibly with empty userinfo
  std::string userinfo;
  std::string host;       // reg-name, IPv4 address, or an IP literal with its brackets
  bool has_port = false;  // ":" given after the host, possibly with no digits
  std::string port;       // digits only
  std::string path;
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;

  // "[userinfo@]host[:port]"; empty without an authority.
  std::string Authority() const;

  // The reference as text, recomposed as RFC 3986 section 5.3 says. Cases
  // the section leaves open get a prefix that keeps the text meaning the same
  // reference when it is parsed again: a path starting with "//" without an
  // authority gets "/." in front, a scheme-less relative path whose first
  // segment holds ':' gets "./" in front, and a path under an authority that
  // does not start with '/' gets one. Parsed input never needs any of them.
  std::string String() const;

  bool operator==(const Url&) const = default;
};

// Parses an absolute URL or a relative reference. Anything that is not an
// absolute URL or a network-path reference ("//host/...") is a path, so "foo"
// and "" parse (as paths).
//
// Success: the components as written; ParseUrl(text)->String() == text.
// Failure, kind EINVAL, message "parse URL \"<text>\": <reason>", for:
//   - a space or control character anywhere (they must be percent-encoded);
//   - a '%' not followed by two hexadecimal digits ("invalid percent escape");
//   - a host with '[' but no ']', text between ']' and the port, or a
//     character a host cannot hold;
//   - a port that is not all digits;
//   - a scheme-less reference whose first path segment holds ':', such as
//     "1http://x" or ":x" (the text before ':' is no valid scheme, so the
//     scheme is missing).
Result<Url> ParseUrl(std::string_view text);

// Resolves `ref` against `base` as RFC 3986 section 5.2 says (5.2.2 with the
// strict flag, so "http:g" stays "http:g"; 5.2.3 merge; 5.2.4 dot-segment
// removal). `base` should be absolute; a relative base is resolved against
// all the same. Never fails.
Url ResolveReference(const Url& base, const Url& ref);

// The normal form the daemon stores its dispatcher URL in: scheme and host in
// lower case, percent-escapes in upper case with escaped unreserved
// characters (letters, digits, "-._~") decoded, and a port separator without
// digits dropped. The path is left as is; "http://h:8250" stays without "/".
Url Normalize(const Url& url);

// Joins a URL path and one more element into an absolute path: one slash
// between them, empty, "." and ".." segments and duplicate slashes removed
// ("" or "/" with "command" give "/command"; "/api" or "/api/" give
// "/api/command"). Characters of `elem` that cannot stand in a path ('?',
// '#', spaces, control characters, a stray '%') are percent-encoded. This is
// how the daemon's command endpoint is formed: parse the dispatcher URL,
// replace its path by JoinURLPath(path, "command"), and take String().
std::string JoinURLPath(std::string_view path, std::string_view elem);

// Parses `base` and replaces its path by the path joined with `elem`
// (cleaned as in JoinURLPath; a relative path stays relative, without ".."
// segments), then writes the URL back as text, with a slash in front of the
// path when the URL has an authority. "http://h:8250" and "http://h:8250/"
// with "command" both give "http://h:8250/command". Query and fragment of
// `base` are kept.
// Failure: ParseUrl's error for `base`, unchanged.
Result<std::string> JoinURL(std::string_view base, std::string_view elem);

}  // namespace velk
