// Reply writers of the daemon's control API, on cpp-httplib.
//
// Every reply goes out with status 200; a client tells an error from a
// success only by the body, {"Status":"error","Message":"..."}. JSON is
// written compact, without a trailing line break, with invalid UTF-8 (file
// names are arbitrary bytes) replaced by U+FFFD rather than failing.
//
// UseExclusivePort() prepares any cpp-httplib server of this project (the
// control API, test peers, stand-ins) before it binds.
//
// Thread rules: each writer touches only the reply it is given, on the task
// that serves the request. SvcErrorReturn logs through the shared logger,
// which is safe for concurrent use.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velk {

// Replaces cpp-httplib's default socket options (SO_REUSEPORT, which would
// let a second daemon bind the same port and take half its requests) with
// SO_REUSEADDR only, and makes the listening socket close-on-exec. Call
// before bind/listen.
void UseExclusivePort(httplib::Server& server);

// Appends `bytes` to the reply body. The status becomes 200 unless a handler
// set one; Content-Type is left as it is.
void SvcWrite(httplib::Response& reply, std::string_view bytes);

// Logs the error's text on a line of its own and writes
// {"Status":"error","Message":<text>} with Content-Type application/json.
void SvcErrorReturn(httplib::Response& reply, const Error& err);

// Writes `record` as the JSON reply, Content-Type application/json replacing
// any earlier value. An encoding failure becomes the error reply
// "error marshaling json data: <encoder's message>".
void SvcWriteResponse(httplib::Response& reply, const nlohmann::ordered_json& record);

// The same for a record that its own encoder already turned into JSON text,
// or whose encoding failed (`json` holds the encoder's error).
void SvcWriteEncoded(httplib::Response& reply, const Result<std::string>& json);

}  // namespace velk
