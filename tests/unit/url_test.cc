/*
 * Tests URL parsing into components and their exact recomposition by String(), the error messages
 * for malformed text, RFC 3986 reference resolution from a data file of examples plus edge cases,
 * path joining for the command endpoint, and Normalize. Describe flattens a Url into one
 * comparable string, using the has_ flags to tell an empty component from an absent one. MustParse
 * records a failure but returns an empty Url, so one bad input does not stop the remaining checks.
 */
#include "common/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace velk {
namespace {

// The components that are present, in order; "q=" is an empty query, while
// an absent query does not show.
std::string Describe(const Url& u) {
  std::string s;
  const auto add = [&s](std::string_view name, bool present, const std::string& value) {
    // An absent component is left out entirely. A present but empty one still shows as "name=".
    if (!present) return;
    if (!s.empty()) s += ' ';
    s += std::string(name) + "=" + value;
  };
  // The scheme has no flag, so it counts as present only when non-empty; the path is always shown.
  add("scheme", !u.scheme.empty(), u.scheme);
  add("userinfo", u.has_userinfo, u.userinfo);
  add("host", u.has_authority, u.host);
  add("port", u.has_port, u.port);
  add("path", true, u.path);
  add("query", u.has_query, u.query);
  add("fragment", u.has_fragment, u.fragment);
  return s;
}

Url MustParse(std::string_view text) {
  // Resolution goes through MustParse, so an unparsable base or reference fails the test and
  // resolves from an empty Url.
  auto r = ParseUrl(text);
  EXPECT_TRUE(r.ok()) << text << ": " << r.error().message();
  return r.ok() ? *r : Url{};
}

std::string Resolve(std::string_view base, std::string_view ref) {
  return ResolveReference(MustParse(base), MustParse(ref)).String();
}

struct ParseCase {
  std::string input;
  std::string parts;
};

TEST(ParseUrl, SplitsComponentsAndRecomposesThem) {
  const std::vector<ParseCase> cases = {
      {"http://a/b/c/d;p?q", "scheme=http host=a path=/b/c/d;p query=q"},
      {"http://user:pw@Host.Example:8250/api/?x=1#frag",
       "scheme=http userinfo=user:pw host=Host.Example port=8250 path=/api/ query=x=1 "
       "fragment=frag"},
      {"http://h:8250", "scheme=http host=h port=8250 path="},
      {"http://[::1]:8251/", "scheme=http host=[::1] port=8251 path=/"},
      {"http://[fe80::1%25eth0]/x", "scheme=http host=[fe80::1%25eth0] path=/x"},
      {"http://h:/", "scheme=http host=h port= path=/"},
      {"http://@h", "scheme=http userinfo= host=h path="},
      {"file:///etc/x", "scheme=file host= path=/etc/x"},
      {"http://h?q#f", "scheme=http host=h path= query=q fragment=f"},
      {"http://h/#a#b", "scheme=http host=h path=/ fragment=a#b"},
      {"HTTP+x-y.z://h", "scheme=HTTP+x-y.z host=h path="},
      {"mailto:a@b.c", "scheme=mailto path=a@b.c"},
      {"urn:isbn:0451450523", "scheme=urn path=isbn:0451450523"},
      {"http:g", "scheme=http path=g"},
      {"http://\xC3\xBC.example/\xC3\xA9", "scheme=http host=\xC3\xBC.example path=/\xC3\xA9"},
      // Relative references.
      {"foo", "path=foo"},
      {"", "path="},
      {"//g", "host=g path="},
      {"?", "path= query="},
      {"?y", "path= query=y"},
      {"#s", "path= fragment=s"},
      {"../g;x?y#s", "path=../g;x query=y fragment=s"},
      {"./a:b", "path=./a:b"},
      {"a/b:c", "path=a/b:c"},
      {"/x?a:b", "path=/x query=a:b"},
      {"%41%2f", "path=%41%2f"},
  };
  // String() must give back the input byte for byte. The parser therefore keeps case, percent
  // escapes, an empty port ("h:") and an empty userinfo ("@h").
  for (const auto& c : cases) {
    auto r = ParseUrl(c.input);
    ASSERT_TRUE(r.ok()) << c.input << ": " << r.error().message();
    // Only the first '#' ends the query or path, so "#a#b" has fragment "a#b". Without "//" there
    // is no authority, as in mailto:.
    EXPECT_EQ(Describe(*r), c.parts) << c.input;
    // A colon in the first segment after "./" or after a slash is path, not scheme.
    EXPECT_EQ(r->String(), c.input);
  }
}

TEST(ParseUrl, RejectsMalformedText) {
  const std::vector<ParseCase> cases = {
      {"http://a b/", R"(parse URL "http://a b/": space or control character at byte 9)"},
      {"a\tb", R"(parse URL "a\x09b": space or control character at byte 2)"},
      {"x\x7F", R"(parse URL "x\x7F": space or control character at byte 2)"},
      {"http://h/%zz", R"(parse URL "http://h/%zz": invalid percent escape "%zz")"},
      {"?a=%4", R"(parse URL "?a=%4": invalid percent escape "%4")"},
      {"100%", R"(parse URL "100%": invalid percent escape "%")"},
      {"http://[::1/x", R"(parse URL "http://[::1/x": missing ']' in host)"},
      {"http://[::1]x/", R"(parse URL "http://[::1]x/": unexpected "x" after ']')"},
      {"http://[::1[]/", R"(parse URL "http://[::1[]/": invalid character '[' in IP literal)"},
      {"http://a]b/", R"(parse URL "http://a]b/": invalid character ']' in host)"},
      {"http://h<x>/", R"(parse URL "http://h<x>/": invalid character '<' in host)"},
      {"http://[::\xC3\xA9]/",
       "parse URL \"http://[::\xC3\xA9]/\": invalid character \\xC3 in IP literal"},
      {"http://h:8x/", R"(parse URL "http://h:8x/": invalid port ":8x" after host)"},
      {"http://h:-1", R"(parse URL "http://h:-1": invalid port ":-1" after host)"},
      {"http://h:80:81", R"(parse URL "http://h:80:81": invalid port ":80:81" after host)"},
      {"1http://x",
       R"(parse URL "1http://x": missing scheme: first path segment "1http:" holds ':')"},
      {":x", R"(parse URL ":x": missing scheme: first path segment ":x" holds ':')"},
      {"-a:b/c", R"(parse URL "-a:b/c": missing scheme: first path segment "-a:b" holds ':')"},
  };
  for (const auto& c : cases) {
    auto r = ParseUrl(c.input);
    ASSERT_FALSE(r.ok()) << c.input << " gave " << Describe(*r);
    // Control bytes are shown as \xNN inside the quoted input. A percent escape is quoted with at
    // most the two bytes after '%'.
    EXPECT_EQ(r.error().message(), c.parts);
    // Every parse error carries EINVAL.
    EXPECT_TRUE(r.error().Is(EINVAL));
  }
}

TEST(ResolveReference, AllExamplesOfTheRfc) {
  // The cases live beside the checkout; a plain clone has none.
  const std::string path = std::string(VELK_TESTDATA_DIR) + "/url/rfc3986-resolution.tsv";
  std::ifstream in(path);
  if (!in) GTEST_SKIP() << "RFC 3986 resolution cases not found at " << path;
  std::string line;
  // The first line must be the column header: base, reference, target, section, separated by tabs.
  std::getline(in, line);
  ASSERT_EQ(line, "base\treference\ttarget\tsection");
  int count = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    size_t start = 0;
    // A tab-free remainder becomes the last field, so a row with three tabs gives exactly four
    // fields.
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      fields.push_back(line.substr(start, tab - start));
    }
    fields.push_back(line.substr(start));
    ASSERT_EQ(fields.size(), 4u) << line;
    EXPECT_EQ(Resolve(fields[0], fields[1]), fields[2])
        << "reference \"" << fields[1] << "\" (" << fields[3] << ")";
    ++count;
  }
  // The file must hold exactly 42 examples, so a short or partly read file fails rather than
  // passing on fewer rows.
  EXPECT_EQ(count, 42);
}

struct ResolveCase {
  std::string base, ref, target;
};

TEST(ResolveReference, EdgesOfMergeAndRecomposition) {
  // Merging drops the last base segment: "/api" + "Status" gives "/Status", while "/api/" +
  // "Status" keeps "api".
  const std::vector<ResolveCase> cases = {
      // How the client forms control-API URLs from the daemon's base URL.
      {"http://localhost:8251/", "/PauseBooking", "http://localhost:8251/PauseBooking"},
      {"http://localhost:8251/api", "Status", "http://localhost:8251/Status"},
      {"http://localhost:8251/api/", "Status", "http://localhost:8251/api/Status"},
      {"http://localhost:8251", "/Status", "http://localhost:8251/Status"},
      // A base with an authority and an empty path merges under "/".
      {"http://a", "g", "http://a/g"},
      {"http://a", "?y", "http://a?y"},
      // The base's fragment never carries over; its query does only for "".
      {"http://a/b?q#f", "", "http://a/b?q"},
      {"http://a/b?q#f", "#g", "http://a/b?q#g"},
      {"http://a/b?q", "c", "http://a/c"},
      {"http://u@a:1/b", "//v@c:2/./d/../e?f", "http://v@c:2/e?f"},
      // Results that would read differently without a prefix.
      {"s:/a/b", "..//g", "s:/.//g"},
      {"", "./a:b", "./a:b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Resolve(c.base, c.ref), c.target) << c.base << " + " << c.ref;
  }
  // With an authority, String() puts a '/' before a relative path, so "x" does not run into the
  // host.
  Url built = MustParse("http://h");
  built.path = "x";
  EXPECT_EQ(built.String(), "http://h/x");
  // The prefixed texts keep meaning what they resolved to.
  EXPECT_FALSE(MustParse("s:/.//g").has_authority);
  EXPECT_EQ(MustParse("./a:b").scheme, "");
}

struct JoinCase {
  std::string base, elem, want;
};

TEST(JoinURLPath, FormsTheCommandEndpointPath) {
  // Each expected result starts with '/'. Repeated slashes collapse and dot segments resolve, with
  // ".." stopping at the root. The element's trailing slash goes away. Space, '?', '#' and a '%'
  // that starts no valid escape are percent-encoded, while "%41" stays. The element's own "../"
  // applies after joining: "/a/b" + "../c" gives "/a/c".
  const std::vector<JoinCase> cases = {
      {"", "command", "/command"},
      {"/", "command", "/command"},
      {"/api", "command", "/api/command"},
      {"/api/", "command", "/api/command"},
      {"//api//v1//", "command", "/api/v1/command"},
      {"/api/./v1/../", "command", "/api/command"},
      {"/..", "command", "/command"},
      {"relative", "command", "/relative/command"},
      {"/a/b", "../c", "/a/c"},
      {"/api", "command/", "/api/command"},
      {"/api", "a b?c#d", "/api/a%20b%3Fc%23d"},
      {"/api", "100%", "/api/100%25"},
      {"/api", "%41", "/api/%41"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinURLPath(c.base, c.elem), c.want) << c.base << " + " << c.elem;
  }
}

TEST(JoinURL, JoinsThePathOfAParsedBase) {
  const std::vector<JoinCase> cases = {
      {"http://h:8250", "command", "http://h:8250/command"},
      {"http://h:8250/", "command", "http://h:8250/command"},
      {"http://h:8250/api", "command", "http://h:8250/api/command"},
      {"http://h:8250/api/", "command", "http://h:8250/api/command"},
      {"http://h:8250/api/../x/./", "command", "http://h:8250/x/command"},
      {"http://h/?a=b#f", "command", "http://h/command?a=b#f"},
      {"HTTP://H", "command", "HTTP://H/command"},
      {"", "command", "command"},
      {"rel/dir", "command", "rel/dir/command"},
      {"../up", "command", "up/command"},
      {"mailto:x", "command", "mailto:x/command"},
  };
  for (const auto& c : cases) {
    auto r = JoinURL(c.base, c.elem);
    ASSERT_TRUE(r.ok()) << c.base << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.base << " + " << c.elem;
  }
}

TEST(JoinURL, ReturnsTheParseErrorUnchanged) {
  for (const char* base : {"1http://x", "http://h:port/", "http://[::1"}) {
    auto r = JoinURL(base, "command");
    ASSERT_FALSE(r.ok()) << base;
    // JoinURL passes on ParseUrl's own message rather than wrapping it.
    EXPECT_EQ(r.error().message(), ParseUrl(base).error().message());
    EXPECT_TRUE(r.error().Is(EINVAL));
  }
}

TEST(Normalize, GivesTheStoredFormOfTheDispatcherUrl) {
  // Scheme and host are lowered and an empty port goes away. Escapes of unreserved characters are
  // decoded (%7E to ~, %41 to A, %5f to _), while the others keep their escape with upper-case hex
  // (%2f to %2F). Userinfo, path, query and fragment keep their case, and dot segments stay. In
  // the host, %48 becomes H and is then lowered, and %2E becomes '.'.
  const std::vector<ParseCase> cases = {
      {"HTTP://Dispatcher.Example:8250", "http://dispatcher.example:8250"},
      {"http://h:/a%2fb%7E%41", "http://h/a%2Fb~A"},
      {"Http://User@H/P?Q%3a#F%5f", "http://User@h/P?Q%3A#F_"},
      {"http://[FE80::1%25EN0]/", "http://[fe80::1%25en0]/"},
      {"http://%48%2f%2E.EXAMPLE/", "http://h%2F..example/"},  // decoded letters lowered too
      {"http://h/a/../b", "http://h/a/../b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Normalize(MustParse(c.input)).String(), c.parts) << c.input;
  }
}

TEST(JoinURLPath, DaemonStoresNormalFormAndCommandUrl) {
  struct Case {
    std::string configured, stored, command;
  };
  const std::vector<Case> cases = {
      {"http://d:8250", "http://d:8250", "http://d:8250/command"},
      {"http://d:8250/", "http://d:8250/", "http://d:8250/command"},
      {"http://d:8250/api", "http://d:8250/api", "http://d:8250/api/command"},
      {"HTTP://D:8250/api/", "http://d:8250/api/", "http://d:8250/api/command"},
  };
  for (const auto& c : cases) {
    Url url = Normalize(MustParse(c.configured));
    EXPECT_EQ(url.String(), c.stored);
    url.path = JoinURLPath(url.path, "command");
    EXPECT_EQ(url.String(), c.command);
  }
}

}  // namespace
}  // namespace velk
