#include "dispatcher/commands.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

namespace velk::standin {

// The form fixes both the transport a command must use and where its payload sits.
enum class Form {
  kJsonEnvelope,    // application/json, payload in Data
  kJsonBare,        // application/json, the record itself
  kUploadEnvelope,  // multipart, envelope in "data"
  kUploadBare,      // multipart, the record itself in "data"
};

struct CommandEntry {
  std::string_view name;
  Form form;
  Error (*decode)(const Json& payload, Command* out);
  Reply (*run)(QueueStore& store, const Command& command);
};

namespace {

// ---- payload decoders -------------------------------------------------------

// Runs each read in turn and keeps the first failure.
Error FirstError(std::initializer_list<Error> errors) {
  // Every read has already run by the time the list is built; only the first failure in list order
  // is reported.
  for (const Error& e : errors) {
    if (!e.ok()) return e;
  }
  return {};
}

Error DecodeNothing(const Json&, Command*) { return {}; }

Error DecodeBook(const Json& p, Command* c) {
  // Only the machine matters here; the other members are still checked for
  // their types, as a decoder of the whole record would.
  int64_t cpus = 0;
  std::string memory, arch, availability;
  return FirstError({ReadString(p, "MachineID", &c->machine_id), ReadInt64(p, "CPUs", &cpus),
                     ReadString(p, "Memory", &memory), ReadString(p, "CPUArchitecture", &arch),
                     ReadString(p, "Availability", &availability)});
}

Error DecodeRebook(const Json& p, Command* c) {
  return FirstError({ReadString(p, "MachineID", &c->machine_id), ReadInt64(p, "SID", &c->sid)});
}

Error DecodeMachine(const Json& p, Command* c) {
  return ReadString(p, "MachineID", &c->machine_id);
}

Error DecodeSID(const Json& p, Command* c) { return ReadInt64(p, "SID", &c->sid); }

Error DecodePriority(const Json& p, Command* c) {
  return FirstError({ReadInt64(p, "SID", &c->sid), ReadInt64(p, "Priority", &c->priority)});
}

Error DecodeNewSimulation(const Json& p, Command* c) {
  std::string content;
  NewJob& j = c->new_job;
  // Username is taken from the envelope, which DecodeCommand reads before calling the decoder.
  j.Username = c->username;
  // FileContent is checked for its type and then dropped; the stored file comes from the multipart
  // "file" part through c.file_path.
  return FirstError({ReadString(p, "FileContent", &content),
                     ReadString(p, "OriginalFilename", &j.OriginalFilename),
                     ReadString(p, "Name", &j.Name), ReadInt64(p, "Priority", &j.Priority),
                     ReadString(p, "Description", &j.Description), ReadString(p, "URL", &j.URL)});
}

Error DecodeEndSimulation(const Json& p, Command* c) {
  // Filename is checked for its type and discarded; only SID and Message are kept.
  std::string filename;
  return FirstError({ReadInt64(p, "SID", &c->sid), ReadString(p, "Filename", &filename),
                     ReadString(p, "Message", &c->message)});
}

// ---- replies ----------------------------------------------------------------

Reply StatusReply(std::string_view status, std::string_view message, int http = 200) {
  // The HTTP status defaults to 200 even for Status "error"; only EndWith passes 404.
  Json j = Json::object();
  j["Status"] = status;
  j["Message"] = message;
  return JsonReply(std::move(j), http);
}

// A failure of the state directory: the stand-in's fault, not the peer's.
Reply InternalError(const Error& err) {
  return TextReply(500, "dispatcher stand-in: " + err.message() + "\n");
}

Json ListJson(const std::vector<QueueItem>& items) {
  Json j = Json::object();
  j["Status"] = "success";
  j["Data"] = Json::array();
  for (const QueueItem& item : items) j["Data"].push_back(QueueItemJson(item));
  return j;
}

// Opens the job's file for a multipart reply; the error reads
// "open <path>: no such file or directory" when the file is gone.
Result<std::shared_ptr<ReplyFile>> OpenJobFile(const QueueStore& store, const QueueItem& item) {
  // The size comes from fstat on the descriptor just opened, so it describes the same file that is
  // sent.
  std::string path = store.JobFilePath(item);
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Error::Sys(errno, "stat", path);
  auto file = std::make_shared<ReplyFile>();
  file->fd = std::move(*fd);
  file->size = static_cast<uint64_t>(st.st_size);
  file->filename = item.File;
  return file;
}

// The reply's summary holds the JSON part and the file's name and size, not the file's bytes.
Reply HandOut(const QueueItem& item, std::shared_ptr<ReplyFile> file) {
  Json book = Json::object();
  book["Status"] = "success";
  book["Message"] = "";
  book["SID"] = item.SID;
  book["SimulationFilename"] = item.File;
  Reply r;
  Json file_info = Json::object();
  file_info["filename"] = file->filename;
  file_info["size"] = file->size;
  r.multipart = std::make_shared<MultipartReply>(DumpJson(book), std::move(file));
  r.content_type = r.multipart->ContentType();
  r.summary = Json::object();
  r.summary["json"] = std::move(book);
  r.summary["file"] = std::move(file_info);
  return r;
}

// ---- commands ---------------------------------------------------------------

Reply RunBook(QueueStore& store, const Command& c) {
  // Two outcomes are told apart: an outer error is a store failure and gives 500, while an empty
  // optional means nothing is queued.
  auto booked = store.BookNext(c.machine_id);
  if (!booked) return InternalError(booked.error());
  if (!booked->has_value()) return StatusReply("error", "no items in queue");
  const QueueItem& item = **booked;
  auto file = OpenJobFile(store, item);
  if (!file) {
    // The job can never be handed out; leaving it queued would block the
    // queue for every later Book.
    if (Error err = store.FailJob(item.SID, file.error().message()); !err.ok()) {
      return InternalError(err);
    }
    return StatusReply("error", file.error().message());
  }
  return HandOut(item, std::move(*file));
}

// The file is opened before Rebook, so a missing file is answered without the booking being
// changed.
Reply RunRebook(QueueStore& store, const Command& c) {
  auto found = store.Find(c.sid);
  if (!found) return StatusReply("error", found.error().message());
  auto file = OpenJobFile(store, *found);
  if (!file) return StatusReply("error", file.error().message());
  auto booked = store.Rebook(c.sid, c.machine_id);
  if (!booked) {
    // Only ENOENT and EINVAL from Rebook are the peer's error; any other code is a store failure
    // and gives 500.
    if (booked.error().Is(ENOENT) || booked.error().Is(EINVAL)) {
      return StatusReply("error", booked.error().message());
    }
    return InternalError(booked.error());
  }
  return HandOut(*booked, std::move(*file));
}

// Sends the same multipart hand-out as Book for an existing SID, but changes nothing in the store.
Reply RunGetConfig(QueueStore& store, const Command& c) {
  auto found = store.Find(c.sid);
  if (!found) return StatusReply("error", found.error().message());
  auto file = OpenJobFile(store, *found);
  if (!file) return StatusReply("error", file.error().message());
  return HandOut(*found, std::move(*file));
}

Reply RunMachineQueue(QueueStore& store, const Command& c) {
  return JsonReply(ListJson(store.MachineQueue(c.machine_id)));
}

Reply RunActiveQueue(QueueStore& store, const Command&) {
  return JsonReply(ListJson(store.List(QueueView::kActive)));
}

Reply RunCompletedQueue(QueueStore& store, const Command&) {
  return JsonReply(ListJson(store.List(QueueView::kCompleted)));
}

Reply RunErrQueue(QueueStore& store, const Command&) {
  return JsonReply(ListJson(store.List(QueueView::kError)));
}

// An unknown SID still gets HTTP 200, with Status "error: <message>" and the Data of a default
// QueueItem; any other lookup error gives 500.
Reply RunGetSID(QueueStore& store, const Command& c) {
  auto found = store.Find(c.sid);
  Json j = Json::object();
  if (!found && !found.error().Is(ENOENT)) return InternalError(found.error());
  j["Status"] = found ? std::string("success") : "error: " + found.error().message();
  j["Data"] = QueueItemJson(found ? *found : QueueItem());
  return JsonReply(std::move(j));
}

// Answers like GetSID: ENOENT goes into the Status text and any other error gives 500.
Reply RunPriority(QueueStore& store, const Command& c) {
  Error err = store.SetPriority(c.sid, c.priority);
  if (!err.ok() && !err.Is(ENOENT)) return InternalError(err);
  Json j = Json::object();
  j["Status"] = err.ok() ? std::string("success") : "error: " + err.message();
  return JsonReply(std::move(j));
}

// ENOENT becomes Status "error" with the store's message; the requested ID is always echoed back.
Reply ItemAction(const Result<QueueItem>& done, int64_t sid, std::string_view message) {
  if (!done && !done.error().Is(ENOENT)) return InternalError(done.error());
  Json j = Json::object();
  j["Status"] = done ? "success" : "error";
  j["Message"] = done ? std::string(message) : done.error().message();
  j["ID"] = sid;
  return JsonReply(std::move(j));
}

Reply RunDeleteItem(QueueStore& store, const Command& c) {
  return ItemAction(store.Delete(c.sid), c.sid, "deleted");
}

Reply RunRedo(QueueStore& store, const Command& c) {
  return ItemAction(store.Redo(c.sid), c.sid, "requeued");
}

Reply RunNewSimulation(QueueStore& store, const Command& c) {
  auto added = store.AddJob(c.new_job, c.file_path);
  if (!added) return InternalError(added.error());
  Json j = Json::object();
  j["Status"] = "success";
  j["Message"] = "simulation queued";
  j["SID"] = added->SID;
  return JsonReply(std::move(j));
}

// An unknown SID gives 404 with the command's name in front of the store's message.
Reply EndWith(QueueStore& store, const Command& c, int64_t state, const std::string& results,
              std::string_view done) {
  Error err = store.EndSimulation(c.sid, state, c.message, results);
  if (err.Is(ENOENT)) return StatusReply("error", c.name + ": " + err.message(), 404);
  if (!err.ok()) return InternalError(err);
  return StatusReply("success", done);
}

Reply RunEndSimulation(QueueStore& store, const Command& c) {
  return EndWith(store, c, kArchived, c.file_path, "results stored");
}

Reply RunSimulationErrorWithFile(QueueStore& store, const Command& c) {
  return EndWith(store, c, kError, c.file_path, "error and results stored");
}

// The same store call as the file variants, with an empty results path.
Reply RunSimulationError(QueueStore& store, const Command& c) {
  return EndWith(store, c, kError, "", "error recorded");
}

// This order is the order CommandNames returns. Each form column must agree with how peers send
// the command, since DecodeCommand refuses any transport that does not match.
constexpr CommandEntry kCommands[] = {
    {"Book", Form::kJsonEnvelope, DecodeBook, RunBook},
    {"Rebook", Form::kJsonEnvelope, DecodeRebook, RunRebook},
    {"GetMachineQueue", Form::kJsonEnvelope, DecodeMachine, RunMachineQueue},
    {"DeleteItem", Form::kJsonEnvelope, DecodeSID, RunDeleteItem},
    {"EndSimulation", Form::kUploadBare, DecodeEndSimulation, RunEndSimulation},
    {"SimulationErrorWithFile", Form::kUploadBare, DecodeEndSimulation, RunSimulationErrorWithFile},
    {"SimulationError", Form::kJsonBare, DecodeEndSimulation, RunSimulationError},
    {"NewSimulation", Form::kUploadEnvelope, DecodeNewSimulation, RunNewSimulation},
    {"GetActiveQueue", Form::kJsonEnvelope, DecodeNothing, RunActiveQueue},
    {"GetCompletedQueue", Form::kJsonEnvelope, DecodeNothing, RunCompletedQueue},
    {"GetErrQueue", Form::kJsonEnvelope, DecodeNothing, RunErrQueue},
    {"Redo", Form::kJsonEnvelope, DecodeSID, RunRedo},
    {"GetSID", Form::kJsonEnvelope, DecodeSID, RunGetSID},
    {"Priority", Form::kJsonEnvelope, DecodePriority, RunPriority},
    {"GetConfig", Form::kJsonBare, DecodeSID, RunGetConfig},
};

// A linear search with an exact, case-sensitive match.
const CommandEntry* FindEntry(std::string_view name) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// Only `text` is lowercased, so `prefix` must be given in lower case; "Application/JSON;
// charset=utf-8" matches "application/json".
bool StartsWithFold(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// With repeated names, the first part wins.
const UploadPart* FindPart(const std::vector<UploadPart>& parts, std::string_view name) {
  auto it = std::find_if(parts.begin(), parts.end(),
                         [name](const UploadPart& p) { return p.name == name; });
  return it == parts.end() ? nullptr : &*it;
}

Error Refuse(std::string text) { return Error(EINVAL, std::move(text)); }

}  // namespace

std::vector<std::string_view> CommandNames() {
  std::vector<std::string_view> names;
  for (const CommandEntry& entry : kCommands) names.push_back(entry.name);
  return names;
}

bool IsCommandName(std::string_view name) { return FindEntry(name) != nullptr; }

// The summary keeps the body as Json next to its serialized text.
Reply JsonReply(Json body, int status) {
  Reply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = DumpJson(body);
  r.summary = std::move(body);
  return r;
}

Reply TextReply(int status, std::string text) {
  Reply r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.summary = text;
  r.body = std::move(text);
  return r;
}

// The checks run in a fixed order: transport, JSON object, Command, Username, form against
// transport, payload, decoder. The first refusal ends it, and every refusal is EINVAL.
Result<Command> DecodeCommand(const CommandRequest& request) {
  std::string_view text;
  const UploadPart* file = nullptr;
  // In a multipart request, "data" must be a plain field and "file" must carry a filename.
  if (request.multipart) {
    const UploadPart* data = FindPart(request.parts, "data");
    if (data == nullptr) return Refuse("multipart upload without a \"data\" field");
    if (!data->filename.empty()) return Refuse("\"data\" must be a form field, not a file");
    file = FindPart(request.parts, "file");
    if (file == nullptr) return Refuse("multipart upload without a \"file\" part");
    if (file->filename.empty()) return Refuse("\"file\" part has no filename: not a form file");
    text = data->content;
  } else if (StartsWithFold(request.content_type, "application/json")) {
    text = request.body;
  } else {
    return Refuse(fmt::format(
        "unsupported Content-Type \"{}\": commands are application/json or multipart/form-data",
        request.content_type));
  }

  auto parsed = ParseJson(text);
  if (!parsed) return Refuse("body is not JSON: " + parsed.error().message());
  const Json& body = *parsed;
  if (!body.is_object()) return Refuse("body is not a JSON object");

  Command c;
  if (Error err = ReadString(body, "Command", &c.name); !err.ok()) return Refuse(err.message());
  // An empty Command is refused here, before the table is searched.
  if (c.name.empty()) return Refuse("body has no \"Command\"");
  c.entry = FindEntry(c.name);
  if (c.entry == nullptr) return Refuse(fmt::format("unknown command \"{}\"", c.name));
  if (Error err = ReadString(body, "Username", &c.username); !err.ok()) {
    return Refuse(err.message());
  }

  // The mismatch is refused both ways: upload commands need multipart, and every other command
  // must not use it.
  bool upload = c.entry->form == Form::kUploadEnvelope || c.entry->form == Form::kUploadBare;
  if (upload && !request.multipart) {
    return Refuse(fmt::format("command {} must be sent as multipart/form-data", c.name));
  }
  if (!upload && request.multipart) {
    return Refuse(fmt::format("command {} is not sent as a multipart upload", c.name));
  }
  if (file != nullptr) c.file_path = file->path;

  const Json* payload = &body;
  Json empty = Json::object();
  // Envelope forms decode "Data", and a missing or null Data is decoded as an empty object. Bare
  // forms decode the body itself, with Command and Username beside the record's members.
  if (c.entry->form == Form::kJsonEnvelope || c.entry->form == Form::kUploadEnvelope) {
    payload = FindMember(body, "Data");
    if (payload == nullptr || payload->is_null()) {
      payload = &empty;
    } else if (!payload->is_object()) {
      return Refuse(fmt::format("member \"Data\": want an object, got {}", payload->type_name()));
    }
  }
  if (Error err = c.entry->decode(*payload, &c); !err.ok()) {
    return Refuse(fmt::format("{}: {}", c.name, err.message()));
  }
  return c;
}

// command.entry is dereferenced without a check; DecodeCommand sets it only to an entry found in
// kCommands.
Reply RunCommand(QueueStore& store, const Command& command) {
  return command.entry->run(store, command);
}

}  // namespace velk::standin
