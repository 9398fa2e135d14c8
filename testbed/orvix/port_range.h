// Binding a stand-in's HTTP server to the first free port of a range, the
// way the simulator programs choose their ports.
//
// Servers bound here set SO_REUSEADDR only. cpp-httplib's default also sets
// SO_REUSEPORT, which would let a second process bind a port that is already
// taken; without it "taken" means taken, and the next program moves on to
// the next port, as the daemon's port scan expects.
#pragma once

#include <httplib.h>

#include <string>

#include "common/error.h"

namespace velk::standin {

// Sets SO_REUSEADDR (and nothing else) on every socket `server` opens.
void UseReuseAddrOnly(httplib::Server& server);

// Binds `server` (after UseReuseAddrOnly) to the first port from `first`
// to `last` inclusive, upwards, that `host` can bind. Returns the port, or
// EADDRINUSE when none could be bound. The caller then runs
// server.listen_after_bind().
Result<int> BindFirstFreePort(httplib::Server& server, const std::string& host, int first,
                              int last);

}  // namespace velk::standin
