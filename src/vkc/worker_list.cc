/*
 * Turns a workers file's text into address strings and checks one address at a time before
 * building its metrics URL. ReadWorkerList reads the file under a size cap and hands it to
 * ParseWorkerList, which keeps the addresses unchecked; MetricsURL validates host and port later.
 */
#include "vkc/worker_list.h"

#include <cerrno>

#include "common/fd.h"

namespace velk::vkc {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}
bool isIpv6Char(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' ||
         c == '.';
}

bool validPort(std::string_view port) {
  // Six or more digits are refused before summing, so value cannot overflow; "0" and "65536" still
  // fail the range check.
  if (port.empty() || port.size() > 5) return false;
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

std::vector<std::string> ParseWorkerList(std::string_view text) {
  std::vector<std::string> addresses;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // With no newline left, the whole rest is consumed, so the loop ends after the last line.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // The comment is cut before trimming, so "h:1 # x" yields "h:1".
    line = trim(line.substr(0, line.find('#')));
    if (!line.empty()) addresses.emplace_back(line);
  }
  return addresses;
}

Result<std::vector<std::string>> ReadWorkerList(const std::string& path) {
  Result<std::string> text = ReadWholeFile(path, kMaxWorkerListBytes);
  if (!text) {
    if (text.error().Is(EFBIG)) return Error(EFBIG, "read " + path + ": larger than 1 MiB");
    return text.error();
  }
  return ParseWorkerList(*text);
}

Result<std::string> MetricsURL(std::string_view address) {
  const Error bad(EINVAL, "bad address");
  // Splitting on the last colon gives "[::1]:9100" host "[::1]" and port "9100"; an unbracketed
  // IPv6 address fails the host-character check.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || !validPort(address.substr(colon + 1))) return bad;
  std::string_view host = address.substr(0, colon);
  // "[]" has size 2, so it takes the plain-host branch, which rejects '['.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    for (char c : host.substr(1, host.size() - 2)) {
      if (!isIpv6Char(c)) return bad;
    }
  } else {
    if (host.empty()) return bad;
    for (char c : host) {
      if (!isHostChar(c)) return bad;
    }
  }
  return "http://" + std::string(address) + "/metrics";
}

}  // namespace velk::vkc
