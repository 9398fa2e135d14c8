// Machine-readable output (the json option): the JSON documents that list,
// done, err, sid and status print instead of their tables, and the guard
// that keeps every other text of such a command off standard output.
//
// The documents' field names are stable: scripts rely on them, and
// docs/CLIENT.md lists them. Times are RFC 3339 text in the zone offset they
// were sent with; a time that is absent is null.
//
// Single-threaded, like the rest of the client: StdoutToStderr changes the
// process's descriptor 1 while it lives.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/protocol.h"
#include "common/queue_item.h"
#include "common/rfc3339.h"

namespace velk::vkc {

// One job: sid, priority, state (the code), state_name, state_code (the
// two-letter code, null for a state outside 0-5), username, name, file,
// description, machine_id, created, modified, estimate, completed.
// estimate and completed are null unless valid; created and modified are
// null when the dispatcher sent the zero time.
nlohmann::ordered_json jobJson(const QueueItem& item);
// The same job appended to `out` as compact JSON text, exactly as
// jobJson(item).dump() writes it (invalid UTF-8 replaced), without building
// the document: the queue listings write thousands of jobs.
void appendJobJson(std::string& out, const QueueItem& item);

// A whole queue: {"queue": <queue>, "jobs": [<jobJson>...]} in the order of
// the dispatcher's reply.
nlohmann::ordered_json queueJson(std::string_view queue, const std::vector<QueueItem>& items);

// The answer to an added job: {"sid": <sid>, "status": <status>,
// "message": <message>}.
nlohmann::ordered_json addedJobJson(int64_t sid, std::string_view status, std::string_view message);

// The daemon's status: version, program_started, simulator_version,
// simulations_in_progress, max_simulations, paused, last_book_request
// (null while the daemon has not reached the dispatcher: the zero time).
nlohmann::ordered_json vexdStatusJson(const VexdStatus& status);

// `t` as RFC 3339 text, or null for the zero time.
nlohmann::ordered_json timeJson(const Time& t);

// Writes `doc` as compact JSON and a line break to standard output and
// flushes it. Invalid UTF-8 in texts is replaced by U+FFFD.
void printJsonDocument(const nlohmann::ordered_json& doc);

// While it lives, whatever the process writes to standard output (stdio or
// descriptor 1) goes to standard error instead, so that a failing command's
// messages, the request layer's included, never mix with a document. If the
// descriptors cannot be duplicated, output stays where it was.
class StdoutToStderr {
 public:
  StdoutToStderr();
  ~StdoutToStderr();
  StdoutToStderr(const StdoutToStderr&) = delete;
  StdoutToStderr& operator=(const StdoutToStderr&) = delete;

 private:
  int saved_ = -1;  // the real standard output, restored at the end
};

}  // namespace velk::vkc
