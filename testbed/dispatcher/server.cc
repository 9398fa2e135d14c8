#include "dispatcher/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "common/fd.h"
#include "common/logger.h"

namespace velk::standin {

namespace {

// Threads for requests: enough that kMaxHanging held requests still leave
// room for the ones that end the hang.
constexpr size_t kServerThreads = 2 * Behaviours::kMaxHanging;
// A form field (not a file) larger than this is no command.
constexpr size_t kMaxFieldBytes = 16 << 20;
// Largest piece read from a multipart reply per provider call, so a big archive is streamed in 64
// KiB steps rather than read whole.
constexpr size_t kChunk = 64 << 10;

// A folder of its own for one request's uploads, removed with whatever is
// left in it when the request ends.
class RequestDir {
 public:
  // mkdtemp replaces the X's in place; on failure path_ stays empty, so the destructor removes
  // nothing and callers must check error() before using path().
  explicit RequestDir(const std::string& parent) {
    std::string tmpl = parent + "/req-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr)
      path_ = tmpl;
    else
      err_ = Error::Sys(errno, "mkdtemp", parent);
  }
  // The error_code overload keeps remove_all from throwing inside a destructor; a failed removal
  // is dropped.
  ~RequestDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // Not copyable, so the folder has exactly one owner that removes it.
  RequestDir(const RequestDir&) = delete;
  RequestDir& operator=(const RequestDir&) = delete;
  const std::string& path() const { return path_; }
  const Error& error() const { return err_; }

 private:
  std::string path_;
  Error err_;
};

// Reads the parts of a multipart/form-data body in order: fields into
// memory, files into `dir`.
Error ReadUpload(const httplib::ContentReader& reader, const std::string& dir,
                 std::vector<UploadPart>* parts) {
  // One descriptor serves all file parts in turn: each new part header closes the previous file
  // first, and an error closing it stops the read.
  Fd file;
  Error err;
  bool ok = reader(
      [&](const httplib::MultipartFormData& header) {
        if (Error closed = file.Close(); !closed.ok()) {
          err = closed;
          return false;
        }
        // File parts are named by position, so the third part is part-2; fields get no path and
        // collect their bytes in content.
        UploadPart part{header.name, header.filename, header.content_type, "", "", 0};
        if (!header.filename.empty()) {
          part.path = fmt::format("{}/part-{}", dir, parts->size());
          // O_EXCL refuses an existing name; the request folder is fresh and each index is used
          // once.
          auto opened = OpenFile(part.path, O_WRONLY | O_CREAT | O_EXCL, 0644);
          if (!opened) {
            err = opened.error();
            return false;
          }
          file = std::move(*opened);
        }
        parts->push_back(std::move(part));
        return true;
      },
      [&](const char* data, size_t n) {
        UploadPart& part = parts->back();
        // size counts every byte of the part, file or field alike, and is the size the log
        // reports.
        part.size += n;
        if (part.path.empty()) {
          // A field may grow to kMaxFieldBytes (16 MiB); the chunk that would pass it fails the
          // read with EFBIG.
          if (part.content.size() + n > kMaxFieldBytes) {
            err = Error(EFBIG, fmt::format("form field \"{}\" is larger than {} bytes", part.name,
                                           kMaxFieldBytes));
            return false;
          }
          part.content.append(data, n);
          return true;
        }
        err = WriteAll(file.get(), std::string_view(data, n), "write " + part.path);
        return err.ok();
      });
  // A callback's own error is returned before the generic EBADMSG, because a callback returning
  // false also makes the reader report failure.
  if (!err.ok()) return err;
  // The last file part has no following header to close it, so it is closed here and a close error
  // is returned.
  if (Error closed = file.Close(); !closed.ok()) return closed;
  if (!ok) {
    return Error(EBADMSG,
                 "multipart/form-data body could not be read: no boundary, damaged part "
                 "headers or no closing delimiter");
  }
  return {};
}

// The start of a log entry: what every request has.
Json StartEntry(const httplib::Request& req) {
  // Every key is present, null until known, so all log lines share one set of keys.
  Json entry = Json::object();
  entry["time"] = LocalNow();
  entry["path"] = req.path;
  entry["command"] = nullptr;
  entry["content_type"] = req.get_header_value("Content-Type");
  entry["username"] = nullptr;
  entry["behaviour"] = nullptr;
  entry["body"] = nullptr;
  entry["raw"] = nullptr;
  entry["parts"] = nullptr;
  return entry;
}

// `raw` decoded when it is JSON, else the text itself.
Json BodyForLog(const std::string& raw) {
  auto parsed = ParseJson(raw);
  return parsed ? *parsed : Json(raw);
}

void SendBody(httplib::Response& res, const std::string& body, const std::string& content_type,
              Behaviour behaviour) {
  // kDamaged sends a well-framed reply whose body is only the first half: a 10-byte body arrives
  // as 5 bytes with a length of 5.
  if (behaviour == Behaviour::kDamaged) {
    res.set_content(body.substr(0, body.size() / 2), content_type);
  } else if (behaviour == Behaviour::kTruncated) {
    // kTruncated announces the full length but stops at half, for example 10 declared and 5 sent
    // before the connection drops. The body is shared because the provider runs after this
    // function returns.
    auto shared = std::make_shared<std::string>(body);
    res.set_content_provider(shared->size(), content_type,
                             [shared](size_t offset, size_t, httplib::DataSink& sink) {
                               size_t cut = shared->size() / 2;
                               if (offset >= cut) return false;  // closes the connection mid-body
                               return sink.write(shared->data() + offset, cut - offset);
                             });
  } else {
    res.set_content(body, content_type);
  }
}

void SendMultipart(httplib::Response& res, std::shared_ptr<MultipartReply> reply,
                   Behaviour behaviour) {
  // length is what Content-Length announces and cut is where sending stops. Normal uses Length()
  // for both, damaged uses DamagedLength() for both, and truncated announces Length() but cuts at
  // its half.
  uint64_t length = behaviour == Behaviour::kDamaged ? reply->DamagedLength() : reply->Length();
  uint64_t cut = behaviour == Behaviour::kTruncated ? reply->Length() / 2 : length;
  res.set_content_provider(
      length, reply->ContentType(),
      [reply, cut](size_t offset, size_t want, httplib::DataSink& sink) {
        if (offset >= cut) return false;  // truncated: closes the connection mid-body
        // Each call sends at most the smallest of what httplib asks for, kChunk and what remains
        // before cut.
        auto chunk = reply->Read(offset, std::min<uint64_t>({want, kChunk, cut - offset}));
        if (!chunk) {
          // A read failure is only logged; returning false ends the response mid-body.
          Log(chunk.error().message());
          return false;
        }
        return sink.write(chunk->data(), chunk->size());
      });
}

// Parses a /standin/ request body: a JSON object with an integer "SID".
Result<std::pair<Json, int64_t>> ParseSIDBody(const std::string& body) {
  auto parsed = ParseJson(body);
  if (!parsed) return Error(EINVAL, "body is not JSON: " + parsed.error().message());
  if (!parsed->is_object()) return Error(EINVAL, "body is not a JSON object");
  int64_t sid = 0;
  if (Error err = ReadInt64(*parsed, "SID", &sid); !err.ok()) return err;
  // A body without "SID" gets its own message here, while a present SID that ReadInt64 rejects
  // reports ReadInt64's error above.
  if (FindMember(*parsed, "SID") == nullptr) return Error(EINVAL, "body has no \"SID\"");
  return std::make_pair(std::move(*parsed), sid);
}

Reply StandinStatus(const Error& err, std::string_view done) {
  Json j = Json::object();
  j["Status"] = err.ok() ? "success" : "error";
  j["Message"] = err.ok() ? std::string(done) : err.message();
  // Store errors map to statuses: ENOENT (unknown SID) is 404, EINVAL (step not allowed in this
  // state) is 409, anything else is 500; success is 200 with `done` as the Message.
  int status = err.ok() ? 200 : err.Is(ENOENT) ? 404 : err.Is(EINVAL) ? 409 : 500;
  return JsonReply(std::move(j), status);
}

}  // namespace

Error SplitHostPort(const std::string& address, std::string* host, int* port) {
  // The last colon splits, so "[::1]:8080" gives port 8080 and, once the brackets are stripped,
  // host "::1"; "host:" with nothing after the colon is rejected.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) {
    return Error(EINVAL, fmt::format("address \"{}\": want host:port", address));
  }
  std::string h = address.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::string_view p = std::string_view(address).substr(colon + 1);
  int value = -1;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  // The whole port text must be digits within 0-65535; port 0 passes so that Bind can choose a
  // free port.
  if (ec != std::errc() || end != p.data() + p.size() || value < 0 || value > 65535) {
    return Error(EINVAL, fmt::format("address \"{}\": bad port \"{}\"", address, p));
  }
  *host = h.empty() ? "0.0.0.0" : h;
  *port = value;
  return {};
}

StandinServer::StandinServer(QueueStore& store, Behaviours& behaviours, RequestLog& log)
    : store_(store), behaviours_(behaviours), log_(log) {
  // Each request runs on a thread of this pool for its whole life, including while it is held by a
  // hang.
  http_.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  // httplib would set SO_REUSEPORT, letting a second server share the port.
  http_.set_socket_options([](socket_t sock) {
    // This callback replaces httplib's socket setup: SO_REUSEADDR permits a quick rebind after a
    // restart, and FD_CLOEXEC keeps the listener out of child processes.
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  });
  // An exception escaping a handler becomes a plain 500; Finish is not reached, so no log entry is
  // written for that request.
  http_.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("dispatcher stand-in: internal error\n", "text/plain; charset=utf-8");
      });
  using namespace std::placeholders;
  // The regex matches any path ending in /command; the handler takes a ContentReader so the body
  // is streamed rather than buffered by httplib.
  http_.Post(R"(.*/command)", httplib::Server::HandlerWithContentReader(
                                  std::bind(&StandinServer::HandleCommand, this, _1, _2, _3)));
  struct Route {
    bool post;
    const char* path;
    void (StandinServer::*handler)(const httplib::Request&, httplib::Response&);
  };
  // GET and POST of /standin/behaviour share a path and are told apart only by method.
  static constexpr Route kRoutes[] = {
      {true, "/standin/executing", &StandinServer::HandleExecuting},
      {true, "/standin/finished", &StandinServer::HandleFinished},
      {true, "/standin/assign", &StandinServer::HandleAssign},
      {false, "/standin/behaviour", &StandinServer::HandleGetBehaviour},
      {true, "/standin/behaviour", &StandinServer::HandleSetBehaviour},
      {false, "/standin/queue", &StandinServer::HandleQueue},
  };
  for (const Route& route : kRoutes) {
    httplib::Server::Handler h = std::bind(route.handler, this, _1, _2);
    if (route.post) {
      http_.Post(route.path, h);
    } else {
      http_.Get(route.path, h);
    }
  }
}

Result<int> StandinServer::Bind(const std::string& host, int port) {
  // errno is cleared so a value left by an earlier call is not taken for this failure; if httplib
  // leaves it at 0, the error is reported as EADDRNOTAVAIL.
  errno = 0;
  // bind_to_any_port returns the chosen port or a negative value; bind_to_port only reports
  // success, hence the given port or -1.
  int bound =
      port == 0 ? http_.bind_to_any_port(host) : (http_.bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    int err = errno != 0 ? errno : EADDRNOTAVAIL;
    return Error::Sys(err, "listen", fmt::format("{}:{}", host, port));
  }
  return bound;
}

Error StandinServer::Serve() {
  // Stop() sets stopping_ before it stops the listener, so a Serve() that starts afterwards
  // returns without listening.
  if (stopping_) return {};
  if (!http_.listen_after_bind()) return Error(EIO, "serve: the listener failed");
  return {};
}

void StandinServer::Stop() {
  stopping_ = true;
  // Held requests are released before the listener is stopped, so their threads can reply and
  // return.
  behaviours_.Stop();
  http_.stop();
}

void StandinServer::HandleCommand(const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
  Json entry = StartEntry(req);
  CommandRequest request;
  request.content_type = req.get_header_value("Content-Type");
  request.multipart = req.is_multipart_form_data();
  // Uploads land in a fresh folder under IncomingDir(), on the store's file system, so the store
  // can move them into place by rename; whatever the command did not take is removed when dir goes
  // out of scope.
  RequestDir dir(store_.IncomingDir());
  if (!dir.error().ok()) {
    Finish(res, std::move(entry), TextReply(500, "dispatcher stand-in: " + dir.error().message()),
           Behaviour::kNormal);
    return;
  }
  Error read_err;
  if (request.multipart) {
    read_err = ReadUpload(reader, dir.path(), &request.parts);
  } else if (!reader([&](const char* d, size_t n) {
               request.body.append(d, n);
               return true;
             })) {
    read_err = Error(EIO, "the request body could not be read");
  }
  // The parts are logged even when reading failed, so the log shows what arrived before the error.
  if (request.multipart) {
    entry["parts"] = Json::array();
    for (const UploadPart& part : request.parts) {
      Json p = Json::object();
      p["name"] = part.name;
      p["filename"] = part.filename;
      p["content_type"] = part.content_type;
      p["size"] = part.size;
      if (part.path.empty()) p["raw"] = part.content;
      entry["parts"].push_back(std::move(p));
      // The first part named "data" fills raw and body; any later part of that name only appears
      // under parts.
      if (part.name == "data" && entry["raw"].is_null()) {
        entry["raw"] = part.content;
        entry["body"] = BodyForLog(part.content);
      }
    }
  } else {
    entry["raw"] = request.body;
    entry["body"] = BodyForLog(request.body);
  }
  if (!read_err.ok()) {
    Finish(res, std::move(entry), TextReply(400, read_err.message() + "\n"), Behaviour::kNormal);
    return;
  }
  auto command = DecodeCommand(request);
  if (!command) {
    Finish(res, std::move(entry), TextReply(400, command.error().message() + "\n"),
           Behaviour::kNormal);
    return;
  }
  entry["command"] = command->name;
  entry["username"] = command->username;
  // Only a decoded command gets a behaviour: unreadable or undecodable requests are always
  // answered normally with 400.
  Behaviour behaviour = behaviours_.For(command->name);
  entry["behaviour"] = BehaviourName(behaviour);
  switch (behaviour) {
    case Behaviour::kUnavailable:
      Finish(res, std::move(entry),
             TextReply(503, "dispatcher stand-in: service unavailable (behaviour 503)\n"),
             behaviour);
      return;
    case Behaviour::kTextPlain:
      Finish(res, std::move(entry),
             TextReply(200, "dispatcher stand-in: a text reply (behaviour textplain)\n"),
             behaviour);
      return;
    case Behaviour::kHang:
      // Past the limit BeginHang refuses, and the request is answered 503 at once instead of
      // holding another thread.
      if (!behaviours_.BeginHang()) {
        Finish(res, std::move(entry),
               TextReply(503, "dispatcher stand-in: too many requests held already\n"), behaviour);
        return;
      }
      // Logged now, so a test can see the request while it is held.
      entry["status"] = nullptr;
      if (Error err = log_.Append(entry); !err.ok()) Log(err.message());
      // This pool thread blocks until the hang for this command ends or Stop() releases it; the
      // 503 that follows is not logged again, since the entry already went out with status null.
      behaviours_.WaitWhileHanging(command->name);
      res.status = 503;
      res.set_content("dispatcher stand-in: hang ended\n", "text/plain; charset=utf-8");
      return;
    case Behaviour::kNormal:
    case Behaviour::kDamaged:
    case Behaviour::kTruncated:
      break;
  }
  // Normal, damaged and truncated all run the command with its effects on the store; the behaviour
  // only shapes how Finish sends the reply.
  Finish(res, std::move(entry), RunCommand(store_, *command), behaviour);
}

void StandinServer::Finish(httplib::Response& res, Json entry, const Reply& reply,
                           Behaviour behaviour) {
  res.status = reply.status;
  if (reply.multipart) {
    SendMultipart(res, reply.multipart, behaviour);
  } else {
    SendBody(res, reply.body, reply.content_type, behaviour);
  }
  // The entry records the intended status and summary, not what a damaged or truncated send
  // actually delivers.
  entry["status"] = reply.status;
  entry["reply_content_type"] = reply.content_type;
  entry["reply"] = reply.summary;
  // A log write failure is only reported through Log; the reply stands.
  if (Error err = log_.Append(entry); !err.ok()) Log(err.message());
}

void StandinServer::HandleExecuting(const httplib::Request& req, httplib::Response& res) {
  Json entry = StartEntry(req);
  entry["raw"] = req.body;
  entry["body"] = BodyForLog(req.body);
  auto parsed = ParseSIDBody(req.body);
  std::string estimate;
  // DtEstimate is optional: an empty estimate skips the RFC 3339 check, and the store then leaves
  // DtEstimate absent.
  Error err = parsed ? ReadString(parsed->first, "DtEstimate", &estimate) : parsed.error();
  if (err.ok() && !estimate.empty() && !IsRfc3339(estimate)) {
    err = Error(EINVAL, fmt::format("\"DtEstimate\": \"{}\" is not an RFC 3339 time", estimate));
  }
  // Malformed bodies are answered 400 here; errors from the store go through StandinStatus as 404,
  // 409 or 500.
  if (!err.ok()) {
    Finish(res, std::move(entry), TextReply(400, err.message() + "\n"), Behaviour::kNormal);
    return;
  }
  int64_t sid = parsed->second;
  Finish(res, std::move(entry),
         StandinStatus(store_.SetExecuting(sid, estimate), fmt::format("SID {} is Executing", sid)),
         Behaviour::kNormal);
}

void StandinServer::HandleFinished(const httplib::Request& req, httplib::Response& res) {
  Json entry = StartEntry(req);
  entry["raw"] = req.body;
  entry["body"] = BodyForLog(req.body);
  auto parsed = ParseSIDBody(req.body);
  if (!parsed) {
    Finish(res, std::move(entry), TextReply(400, parsed.error().message() + "\n"),
           Behaviour::kNormal);
    return;
  }
  int64_t sid = parsed->second;
  Finish(res, std::move(entry),
         StandinStatus(store_.SetFinished(sid), fmt::format("SID {} is Finished", sid)),
         Behaviour::kNormal);
}

void StandinServer::HandleAssign(const httplib::Request& req, httplib::Response& res) {
  Json entry = StartEntry(req);
  entry["raw"] = req.body;
  entry["body"] = BodyForLog(req.body);
  auto parsed = ParseSIDBody(req.body);
  int64_t state = -1;
  std::string machine;
  Error err = parsed ? ReadInt64(parsed->first, "State", &state) : parsed.error();
  if (err.ok()) err = ReadString(parsed->first, "MachineID", &machine);
  // State must be present just as SID must; the store checks its range and answers EINVAL, shown
  // as 409, outside 0-5.
  if (err.ok() && FindMember(parsed->first, "State") == nullptr) {
    err = Error(EINVAL, "body has no \"State\"");
  }
  if (!err.ok()) {
    Finish(res, std::move(entry), TextReply(400, err.message() + "\n"), Behaviour::kNormal);
    return;
  }
  int64_t sid = parsed->second;
  Finish(res, std::move(entry),
         StandinStatus(store_.Assign(sid, state, machine),
                       fmt::format("SID {} is in state {} on {}", sid, state, machine)),
         Behaviour::kNormal);
}

void StandinServer::HandleGetBehaviour(const httplib::Request& req, httplib::Response& res) {
  Json j = Json::object();
  j["Behaviours"] = behaviours_.Table();
  j["Hanging"] = behaviours_.hanging();
  // Answers with the behaviour table and the number of requests currently held; the log entry has
  // no body, as a GET carries none.
  Finish(res, StartEntry(req), JsonReply(std::move(j)), Behaviour::kNormal);
}

void StandinServer::HandleSetBehaviour(const httplib::Request& req, httplib::Response& res) {
  Json entry = StartEntry(req);
  entry["raw"] = req.body;
  entry["body"] = BodyForLog(req.body);
  auto parsed = ParseJson(req.body);
  // Behaviours::Set decides what a valid selection is; any error is a 400, and on success the
  // table after the change is returned so the caller sees the result.
  Error err = parsed ? behaviours_.Set(*parsed) : parsed.error();
  if (!err.ok()) {
    Finish(res, std::move(entry), TextReply(400, err.message() + "\n"), Behaviour::kNormal);
    return;
  }
  Json j = Json::object();
  j["Behaviours"] = behaviours_.Table();
  j["Hanging"] = behaviours_.hanging();
  Finish(res, std::move(entry), JsonReply(std::move(j)), Behaviour::kNormal);
}

void StandinServer::HandleQueue(const httplib::Request& req, httplib::Response& res) {
  Json j = Json::object();
  // NextSID is the SID that the next AddJob will give.
  j["NextSID"] = store_.next_sid();
  j["Jobs"] = Json::array();
  for (const StoredJob& job : store_.Jobs()) {
    Json entry = Json::object();
    entry["Item"] = QueueItemJson(job.item);
    entry["Message"] = job.message;
    entry["Results"] = job.results;
    j["Jobs"].push_back(std::move(entry));
  }
  Reply reply = JsonReply(std::move(j));
  reply.summary = nullptr;  // the whole queue would swamp the log
  Finish(res, StartEntry(req), reply, Behaviour::kNormal);
}

}  // namespace velk::standin
