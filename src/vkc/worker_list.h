// Where the workers are: the list of their metrics ports ("host:port"
// texts), from the Workers setting of ~/.vkcrc or from a file named by the
// workers option, and the URL of each one's metrics page.
//
// Pure functions but ReadWorkerList, which reads one file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velk::vkc {

// A workers file is read up to this size; a longer one is an error.
inline constexpr size_t kMaxWorkerListBytes = 1024 * 1024;

// The addresses of a workers file's text, in order: one a line, blanks
// around it dropped, "#" and everything after it on its line a comment,
// blank lines skipped. Nothing is checked here (MetricsURL does).
std::vector<std::string> ParseWorkerList(std::string_view text);

// ParseWorkerList of the file at `path`. Errors: the file cannot be opened
// or read (the system's kind, "open <path>: no such file or directory"),
// or is larger than kMaxWorkerListBytes (EFBIG).
Result<std::vector<std::string>> ReadWorkerList(const std::string& path);

// "http://<host>:<port>/metrics" for "host:port" or "[ipv6]:port"; the host
// is a name or address of letters, digits, ".", "-" and "_" (an IPv6
// address: hex digits, ":" and "." in brackets), the port 1 to 65535.
// Errors (EINVAL): "bad address", for a table cell.
Result<std::string> MetricsURL(std::string_view address);

}  // namespace velk::vkc
