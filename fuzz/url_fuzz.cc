// Feeds arbitrary bytes to ParseUrl and, for what parses, to the resolution,
// normal form and join functions. Checked properties: parsed text recomposes
// to itself; resolved, normalised and joined URLs parse again; resolution
// against an absolute base gives the same text when repeated; Normalize is
// idempotent.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/url.h"

namespace {

[[noreturn]] void Die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "url_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

velk::Url MustReparse(const std::string& text, const char* what) {
  auto url = velk::ParseUrl(text);
  if (!url.ok()) Die(what, url.error().message());
  return *url;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = velk::ParseUrl(text);
  if (!parsed.ok()) {
    if (!parsed.error().Is(EINVAL)) Die("error kind", parsed.error().message());
    return 0;
  }
  const velk::Url& ref = *parsed;
  if (ref.String() != text) Die("does not recompose", text);

  static const velk::Url kBase = *velk::ParseUrl("http://a/b/c/d;p?q");
  const std::string target = velk::ResolveReference(kBase, ref).String();
  const velk::Url reparsed = MustReparse(target, "resolved URL does not parse");
  if (velk::ResolveReference(kBase, reparsed).String() != target) {
    Die("resolution not stable", target);
  }
  MustReparse(velk::ResolveReference(ref, ref).String(), "self-resolved URL does not parse");

  const std::string normal = velk::Normalize(ref).String();
  const velk::Url normal_url = MustReparse(normal, "normal form does not parse");
  if (velk::Normalize(normal_url).String() != normal) Die("Normalize not idempotent", normal);

  auto joined = velk::JoinURL(text, text);
  if (!joined.ok()) Die("JoinURL failed on a parsed base", joined.error().message());
  const velk::Url joined_url = MustReparse(*joined, "joined URL does not parse");
  if (joined_url.path.find("//") != std::string::npos ||
      joined_url.path.find("/./") != std::string::npos ||
      joined_url.path.find("/../") != std::string::npos) {
    Die("joined path not clean", *joined);
  }
  return 0;
}
