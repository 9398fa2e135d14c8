// Daemon control: the commands that steer the vexd of this machine through
// its HTTP control API (pause, resume, CSV refresh, simulator install) and
// show its status.
//
// Unlike the dispatcher commands, a daemon that answers but cannot be
// understood ends the client: a reply that cannot be read, is not JSON or
// has a status other than 200 is fatal (log line, exit status 1). A daemon
// that cannot be reached only prints "Failed to contact vexd @ <url>: <cause>"
// without a line break, and the client goes on. Port 8251 can be taken by
// any local user while the daemon is down, so a reply is read only up to
// kMaxVexdReply (a longer one counts as unreadable) and every request has a
// total deadline (commandLimits, or maintenanceLimits for install and sync).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/protocol.h"
#include "common/rfc3339.h"
#include "vkc/app.h"

namespace velk::vkc {

// The most of a control API reply the client reads: a real status is a few
// hundred bytes.
inline constexpr size_t kMaxVexdReply = size_t{1} << 20;

// `path` resolved against `base` as a URL reference (RFC 3986): an absolute
// path replaces the base's path, a relative one its last segment. Errors
// (EINVAL): "invalid base URL: <cause>", "invalid path: <cause>".
Result<std::string> BuildURL(std::string_view base, std::string_view path);

// GETs app.VexdURL resolved with `path` and prints the reply's
// "Status: <Status>" and "Message: <Message>" lines.
void sendSimpleVexdCommand(const App& app, std::string_view path);
void PauseBooking(const App& app);
void ResumeBooking(const App& app);
void SyncCSVData(const App& app);
void InstallOrvix(const App& app);
// GETs "/Status" and prints renderVexdStatus() of the reply.
void GetVexdStatus(const App& app);
// The json option's form of GetVexdStatus: prints the status as one JSON
// document (vexdStatusJson). A daemon that cannot be reached, or a URL that
// cannot be built, is reported on standard error instead and returns false;
// the fatal cases stay fatal.
bool GetVexdStatusJson(const App& app);

// The seven lines of the daemon's status: version, start time, uptime up to
// `now`, simulator version, simulations in progress, the last booking
// request and the status line. Times are written in the offset the record
// carries, "2024-10-21 16:21:40"; a last booking request in 2023 or before
// (the zero time of a daemon that has not reached the dispatcher) reads "no
// connection to dispatcher yet".
std::string renderVexdStatus(const VexdStatus& status, const Time& now);

// The last line of the status: paused, full, or how many more simulations
// the daemon can book.
std::string vexdStatusLine(bool paused, int64_t max_simulations, int64_t in_progress);

}  // namespace velk::vkc
