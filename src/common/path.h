// Lexical helpers for slash-separated paths: joining, taking apart, and the
// file-extension rule, and lexical cleaning. Nothing here touches the file
// system; "." and ".." are plain names except to CleanPath, which resolves
// them.
//
// Thread rules: pure functions, safe to call concurrently. Returned views
// point into the argument, which must outlive them.
#pragma once

#include <string>
#include <string_view>

namespace velk {

// `dir` and `name` with exactly the separator they need: "a" + "b" ->
// "a/b", "a/" + "b" -> "a/b", "/" + "b" -> "/b". An empty `dir` gives
// `name` alone (a name relative to the working directory). Further slashes
// at the end of `dir` stay ("a//" + "b" -> "a//b"; strip them first with
// StripTrailingSlashes); an empty `name` gives `dir` with a separator
// ("a" + "" -> "a/").
std::string JoinPath(std::string_view dir, std::string_view name);

// `path` without its trailing slashes, except that a path of slashes only
// keeps one: "a/b//" -> "a/b", "/" -> "/", "///" -> "/", "" -> "".
std::string_view StripTrailingSlashes(std::string_view path);

// Everything after the last slash, as it stands: "a/b.c" -> "b.c",
// "b" -> "b", "a/b/" -> "", "/" -> "", "" -> "".
std::string_view BaseName(std::string_view path);

// The last element, trailing slashes ignored: "a/b/" -> "b", "b" -> "b";
// empty for "", "/" and "///" (no element at all).
std::string_view LastElement(std::string_view path);

// The last element as a form names an uploaded file: LastElement, except
// "" -> "." and a path of slashes only -> "/": "/tmp/job.tar.gz" ->
// "job.tar.gz", "dir/" -> "dir".
std::string PathBase(std::string_view path);

// The folder part: everything before the last slash; "." when there is
// none, "/" when the only slash leads: "a/b" -> "a", "/b" -> "/",
// "b" -> ".", "a/b/" -> "a/b" (trailing slashes are not skipped).
std::string DirName(std::string_view path);

// From the last dot of the last element to the end; empty when that element
// has no dot or the path ends in "/": "a/b.tar.gz" -> ".gz", "a.d/b" -> "",
// ".json5" -> ".json5", "b." -> ".". Suffixes of more than one dot
// (".tar.gz") are matched with ends_with instead.
std::string_view Extension(std::string_view path);

// The shortest path naming the same file as `path` by lexical processing
// alone: repeated slashes become one, "." elements go, ".." removes the
// element before it (".." at the start of a relative path stays, ".." right
// after the root goes), a trailing slash goes. "" becomes ".". Symbolic
// links are not consulted.
std::string CleanPath(std::string_view path);

}  // namespace velk
