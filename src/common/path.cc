/*
 * Lexical path helpers that return views into the argument or new strings. LastElement and
 * PathBase build on StripTrailingSlashes and BaseName. CleanPath splits the path on slashes and
 * rebuilds it from a stack of elements.
 */
#include "common/path.h"

#include <vector>

namespace velk {

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string_view StripTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view LastElement(std::string_view path) { return BaseName(StripTrailingSlashes(path)); }

std::string PathBase(std::string_view path) {
  if (path.empty()) return ".";
  // Checked first because LastElement of a slashes-only path is empty.
  if (StripTrailingSlashes(path) == "/") return "/";
  return std::string(LastElement(path));
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // A slash at index 0 means the parent is the root: "/b" -> "/".
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string_view Extension(std::string_view path) {
  std::string_view base = BaseName(path);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t leading_dotdots = 0;  // ".." elements a relative path cannot drop
  size_t at = 0;
  while (at < path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only elements past the kept leading ".." can be popped, so "../a/.." gives "..". In a
      // rooted path, a ".." with nothing to pop is dropped.
      if (parts.size() > leading_dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++leading_dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // A relative path that cancels fully, like "a/..", leaves out empty, hence ".".
  return out.empty() ? "." : out;
}

}  // namespace velk
