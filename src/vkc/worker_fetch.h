// Fetches many small pages at once: the worker view asks every worker's
// metrics port in the same moment, so its time is one worker's limit, not
// the sum of them.
//
// All requests run on the calling thread through one libcurl multi handle:
// no thread per worker, and no cap that would make a long list wait its
// turn. Each request is a plain GET with one limit for all of it (name
// lookup, connect and the whole reply) and a cap on the reply's size; the
// call as a whole returns within the limit and a few tens of milliseconds
// more, however many requests it makes and whatever the peers do; a name
// lookup that the system resolver still holds when its limit passes is left
// to end on its own thread. Redirects are not followed. Each request takes
// a descriptor while it runs, so a list longer than the descriptor limit
// (often 1024) fails the requests beyond it. Every socket is opened
// close-on-exec; no signal is used.
//
// Thread rules: one call belongs to one thread; calls on different threads
// share nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace velk::vkc {

struct FetchLimits {
  // Each request must have its whole reply within this time.
  std::chrono::milliseconds limit{std::chrono::seconds(2)};
  // A longer reply body is given up.
  size_t max_bytes = 1024 * 1024;
  // Asked every few tens of milliseconds while requests run; true gives up
  // every request still running. Empty: never.
  std::function<bool()> cancelled;
};

// GETs each URL of `urls` and returns, in the same order, the body of its
// 200 reply or why there is none. The errors are short, for a table cell,
// and keep an errno-style kind:
//   "timed out" (ETIMEDOUT)         no whole reply within the limit
//   "connection refused" (ECONNREFUSED) and the other failed connects, worded
//                                   by their errno ("no route to host", ...)
//   "unknown host" (EHOSTUNREACH)   the name does not resolve
//   "not HTTP" (EPROTO)             the peer answered something else
//   "no reply" (EPROTO)             the peer closed without answering
//   "HTTP <status line>" (EPROTO)   a status other than 200, e.g. "HTTP 404 Not Found"
//   "reply over 1 MiB" (EFBIG)      the body passed max_bytes
//   "cancelled" (ECANCELED)         limits.cancelled said so
//   "bad address" (EINVAL)          a URL curl cannot use
// and, rarely, curl's own text of any other failure (EIO).
std::vector<Result<std::string>> FetchPages(const std::vector<std::string>& urls,
                                            const FetchLimits& limits);

}  // namespace velk::vkc
