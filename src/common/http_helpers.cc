#include "common/http_helpers.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "common/fd.h"
#include "common/path.h"
#include "common/terminal_text.h"

namespace velk {
namespace {

constexpr std::string_view kJSONType = "application/json";

// Standard output carries these lines (the logger does not); each is
// written and flushed whole. They carry the peer's words (a status line, a
// cause), which must not reach a terminal as control sequences.
void PrintLine(const std::string& line) {
  std::string safe = terminalSafe(line, LineBreaks::kKeep);
  std::fwrite(safe.data(), 1, safe.size(), stdout);
  std::fflush(stdout);
}

// A whole-body reply whose body is kept only when its status is accepted:
// the body of a refused reply is never read into memory.
struct KeptReply {
  explicit KeptReply(bool (*accept)(int status)) : accepted(accept) {}
  bool (*accepted)(int status);
  int status = 0;
  std::string status_line;
  std::string body;
  bool too_large = false;  // the body passed kMaxReplyBody; reading stopped there
  ReplyStream stream() {
    ReplyStream s;
    s.on_head = [this](const HttpReply& head) {
      status = head.status;
      status_line = head.status_line;
      return Error();
    };
    auto collect =
        CollectBody(body, kMaxReplyBody,
                    Error(EMSGSIZE, fmt::format("reply larger than {} MiB", kMaxReplyBody >> 20)));
    s.on_body = [this, collect](std::string_view chunk) {
      if (!accepted(status)) return Error();
      Error err = collect(chunk);
      too_large = !err.ok();
      return err;
    };
    return s;
  }
};

}  // namespace

std::string_view HttpFailureWords::For(HttpFailure stage) const {
  const std::optional<std::string>* own = nullptr;
  switch (stage) {
    case HttpFailure::kRequest:
      own = &request_;
      break;
    case HttpFailure::kUpload:
      own = &upload_;
      break;
    case HttpFailure::kReceive:
      own = &receive_;
      break;
    case HttpFailure::kCaller:
      own = &caller_;
      break;
    case HttpFailure::kNone:
    case HttpFailure::kSend:
      break;
  }
  return own != nullptr && own->has_value() ? std::string_view(**own) : std::string_view(send_);
}

Error WordHttpFailure(const Error& err, HttpFailure stage, const HttpFailureWords& words) {
  std::string_view text = words.For(stage);
  return text.empty() ? err : err.Wrap(text);
}

std::optional<std::string> SendRequestBody(const std::string& url, const std::string& json_body,
                                           const HttpLimits* limits) {
  auto req = SharedHttpClient().NewRequest("POST", url);
  if (!req) {
    PrintLine("Error sending request: " + req.error().message() + "\n");
    return std::nullopt;
  }
  if (limits != nullptr) req->SetLimits(*limits);
  req->SetBody(json_body, kJSONType);
  KeptReply kept([](int status) { return status == 200; });
  ReplyStream stream = kept.stream();
  auto reply = req->Perform(stream);
  if (!reply && kept.too_large) {
    PrintLine("Error reading response: " + reply.error().message() + "\n");
    return std::nullopt;
  }
  if (!reply && req->failure() != HttpFailure::kReceive) {
    PrintLine("Error sending request: " + reply.error().message() + "\n");
    return std::nullopt;
  }
  // Once the head is in, a refused status is the answer even if its body broke off.
  if (kept.status != 200) {
    PrintLine("Received non-OK HTTP status: " + kept.status_line + "\n");
    return std::nullopt;
  }
  if (!reply) {
    PrintLine("Error reading response: " + reply.error().message() + "\n");
    return std::nullopt;
  }
  return std::move(kept.body);
}

Result<std::string> SendMultipartRequestBody(const std::string& url, const std::string& json_data,
                                             const std::string& file_path) {
  {
    // Only a failure to build the request comes before the file is opened.
    auto probe = SharedHttpClient().NewRequest("POST", url);
    if (!probe) return probe.error().Wrap("error creating request");
  }
  auto file = OpenFile(file_path, O_RDONLY);
  if (!file) return file.error().Wrap("error opening file");
  return SendMultipartRequestBody(url, json_data, std::move(*file), file_path);
}

Result<std::string> SendMultipartRequestBody(const std::string& url, const std::string& json_data,
                                             Fd file_fd, const std::string& file_path,
                                             const HttpLimits* limits) {
  auto req = SharedHttpClient().NewRequest("POST", url);
  if (!req) return req.error().Wrap("error creating request");
  if (limits != nullptr) req->SetLimits(*limits);
  // curl copies the field's data while creating it, so "failed to write
  // command data" has no separate step here.
  if (Error err = req->AddFormField("data", json_data); !err.ok()) {
    return err.Wrap("failed to create form field");
  }
  std::optional<Fd> file(std::move(file_fd));
  // The length must be known before sending; what is not a regular file
  // fails here, before any traffic, where copying it would have failed.
  struct stat st;
  if (::fstat(file->get(), &st) != 0) {
    return Error::Sys(errno, "stat", file_path).Wrap("error copying file content");
  }
  if (S_ISDIR(st.st_mode)) {
    return Error::Sys(EISDIR, "read", file_path).Wrap("error copying file content");
  }
  if (!S_ISREG(st.st_mode)) {
    return Error(EINVAL, "read " + file_path + ": not a regular file")
        .Wrap("error copying file content");
  }
  if (Error err = req->AddFormFile("file", PathBase(file_path), "application/octet-stream",
                                   std::move(*file), file_path);
      !err.ok()) {
    return err.Wrap("failed to create form file");
  }
  KeptReply kept([](int status) { return status == 200 || status == 201; });
  ReplyStream stream = kept.stream();
  auto reply = req->Perform(stream);
  if (!reply && kept.too_large) return reply.error().Wrap("error reading response");
  if (!reply) {
    // Once the head is in, a refused status is the answer even if its body broke off.
    if (req->failure() == HttpFailure::kReceive && !kept.accepted(kept.status)) {
      return Error(EPROTO, "received non-OK HTTP status: " + kept.status_line);
    }
    return WordHttpFailure(reply.error(), req->failure(),
                           HttpFailureWords("error sending request")
                               .Request("error creating request")
                               .Upload("error copying file content")
                               .Receive("error reading response"));
  }
  if (!kept.accepted(reply->status)) {
    return Error(EPROTO, "received non-OK HTTP status: " + kept.status_line);
  }
  return std::move(kept.body);
}

Result<HttpReply> PostJSONStream(const std::string& url, const std::string& json_body,
                                 const ReplyStream& stream, HttpFailure* failed_at,
                                 const HttpLimits* limits) {
  if (failed_at != nullptr) *failed_at = HttpFailure::kNone;
  auto req = SharedHttpClient().NewRequest("POST", url);
  if (!req) {
    if (failed_at != nullptr) *failed_at = HttpFailure::kRequest;
    return req.error();
  }
  if (limits != nullptr) req->SetLimits(*limits);
  req->SetBody(json_body, kJSONType);
  auto reply = req->Perform(stream);
  if (failed_at != nullptr) *failed_at = req->failure();
  return reply;
}

}  // namespace velk
