// The dispatcher's command endpoint: a request is decoded into one command
// (its name comes from the body, never from the path), and the command is
// carried out on the queue, giving the reply.
//
// Transport forms:
//   application/json, envelope {Command, Username, Data}: Book, Rebook,
//     GetMachineQueue, DeleteItem, GetActiveQueue, GetCompletedQueue,
//     GetErrQueue, Redo, GetSID, Priority;
//   application/json, bare record with Command at the top:
//     SimulationError, GetConfig;
//   multipart/form-data, field "data" (JSON) then file "file":
//     NewSimulation (envelope in "data"), EndSimulation and
//     SimulationErrorWithFile (bare record in "data").
// A command in the wrong form, an unknown command, JSON that does not parse,
// a member of the wrong type, or a missing part is refused by DecodeCommand
// before anything changes. Decoding matches members the lenient way of
// wire_fields.h. Thread-safe (the queue is).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "dispatcher/multipart_reply.h"
#include "dispatcher/queue_store.h"
#include "dispatcher/wire_fields.h"

namespace velk::standin {

// One part of a multipart/form-data request, in arrival order.
struct UploadPart {
  std::string name;
  std::string filename;  // empty for a plain field
  std::string content_type;
  std::string content;  // a field's bytes; empty for a file
  std::string path;     // where a file's bytes were received; empty for a field
  uint64_t size = 0;
};

struct CommandRequest {
  std::string content_type;
  bool multipart = false;
  std::string body;               // JSON forms
  std::vector<UploadPart> parts;  // multipart form
};

struct CommandEntry;

// A decoded command: the fields its payload carries, zero when absent.
struct Command {
  const CommandEntry* entry = nullptr;
  std::string name;
  std::string username;
  std::string machine_id;
  int64_t sid = 0;
  int64_t priority = 0;
  std::string message;    // EndSimulationRequest.Message
  NewJob new_job;         // NewSimulation
  std::string file_path;  // uploads: the received "file" part
};

struct Reply {
  int status = 200;
  std::string content_type;
  std::string body;                           // unless multipart
  std::shared_ptr<MultipartReply> multipart;  // a job handed out
  Json summary;  // for the request log: the JSON reply, or the json part and file
};

// All command names, in the order of the command table.
std::vector<std::string_view> CommandNames();
bool IsCommandName(std::string_view name);

// Decodes `request`; on failure the error's message (kind EINVAL) is the
// text of the 400 reply.
Result<Command> DecodeCommand(const CommandRequest& request);

// Carries out `command` on `store`. Unknown SIDs and refusals are replies,
// not errors; a failure of the state directory is a 500 reply.
Reply RunCommand(QueueStore& store, const Command& command);

// Reply helpers shared with the stand-in's own routes.
Reply JsonReply(Json body, int status = 200);
Reply TextReply(int status, std::string text);

}  // namespace velk::standin
