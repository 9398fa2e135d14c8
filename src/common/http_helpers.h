// The dispatcher request helpers both programs share: post a command as
// JSON, post a command with a file as a multipart form, and post a command
// whose reply (perhaps a multipart job package) is streamed to the caller.
//
// The JSON is already encoded by the caller (the wire encoder of the
// command envelope). All requests go through SharedHttpClient() with its
// default limits: connect within 10 s, abort after 5 minutes without a byte
// moving, no bound on the total time. Being POSTs, commands always go on a
// new connection and are never sent twice by the transport (http_client.h),
// so a command the dispatcher may have carried out is never repeated.
//
// Thread rules: every function may be called from any number of threads at
// once; they share nothing but the client's connection cache.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/fd.h"
#include "common/http_client.h"

namespace velk {

// How a caller words a failed request, stage by stage: each text is the
// operation put in front of the cause. A stage without words of its own is
// worded as a send (so are kSend and kNone); an empty text passes the error
// up as it came, for causes the callee already worded. Built in one
// expression: HttpFailureWords("failed to send request").Receive("...").
class HttpFailureWords {
 public:
  explicit HttpFailureWords(std::string send) : send_(std::move(send)) {}
  HttpFailureWords& Request(std::string text) { return Set(request_, std::move(text)); }
  HttpFailureWords& Upload(std::string text) { return Set(upload_, std::move(text)); }
  HttpFailureWords& Receive(std::string text) { return Set(receive_, std::move(text)); }
  HttpFailureWords& Caller(std::string text) { return Set(caller_, std::move(text)); }

  // The text for `stage` (empty: leave the error as it is).
  std::string_view For(HttpFailure stage) const;

 private:
  HttpFailureWords& Set(std::optional<std::string>& field, std::string text) {
    field = std::move(text);
    return *this;
  }
  std::string send_;
  std::optional<std::string> request_, upload_, receive_, caller_;
};

// `err` worded for the stage it failed at: err.Wrap(text), same kind and
// errno, or `err` unchanged when the stage's text is empty.
Error WordHttpFailure(const Error& err, HttpFailure stage, const HttpFailureWords& words);

// The most of a reply body that SendRequestBody keeps in memory. Replies to
// the plain commands are lists and small records; a queue of 100,000 jobs
// stays far below it.
inline constexpr size_t kMaxReplyBody = size_t{64} << 20;

// POSTs `json_body` with Content-Type application/json. Only status 200 is
// an answer: returns its whole body, which may be empty. On any failure
// prints one line to standard output (terminalSafe: the peer's words cannot
// control a terminal) and returns nothing:
//   "Error sending request: <cause>"        no reply (refused, time-out, bad URL)
//   "Received non-OK HTTP status: <line>"   e.g. "201 Created"; the body is not kept
//   "Error reading response: <cause>"       a 200 reply broke off, or its body
//                                           passed kMaxReplyBody (EMSGSIZE)
// `limits`: the request's time limits; nullptr keeps the client's defaults.
std::optional<std::string> SendRequestBody(const std::string& url, const std::string& json_body,
                                           const HttpLimits* limits = nullptr);

// POSTs a multipart/form-data form: field "data" holding `json_data` (no
// Content-Type of its own), then file part "file" named by the last element
// of `file_path` with Content-Type application/octet-stream. The file is
// opened before any traffic and streamed from disk with its length known.
// Status 200 or 201: returns the whole reply body. Errors, printed nowhere:
//   "error opening file: <cause>"           (kind from open: ENOENT, EACCES...)
//   "failed to create form field: <cause>"  "failed to create form file: <cause>"
//   "error creating request: <cause>"       (EINVAL: unusable URL)
//   "error sending request: <cause>"        (ECONNREFUSED, ETIMEDOUT, ...)
//   "error copying file content: <cause>"   not a regular file (a directory: EISDIR,
//                                           found before any traffic), or reading it
//                                           failed while sending
//   "received non-OK HTTP status: <line>"   (EPROTO)
//   "error reading response: <cause>"       a 200/201 reply broke off
Result<std::string> SendMultipartRequestBody(const std::string& url, const std::string& json_data,
                                             const std::string& file_path);
// The same upload of a file already open for reading (`file`, read from
// offset 0; `file_path` names it in the form and in errors), with `limits`
// (nullptr: the client's defaults). The file is sent as it is: no second
// open, so what was checked on this descriptor is what goes out.
Result<std::string> SendMultipartRequestBody(const std::string& url, const std::string& json_data,
                                             Fd file, const std::string& file_path,
                                             const HttpLimits* limits = nullptr);

// POSTs `json_body` with Content-Type application/json and hands the reply
// to `stream` as it arrives: on_head with status and Content-Type (whatever
// the status), then the body in chunks. Returns the reply head (no body).
// Errors come back unwrapped, for the caller to word; `failed_at` (optional)
// says where: kRequest (bad URL), kSend (no reply), kReceive (body broke
// off), kCaller (a callback's own error, returned unchanged).
// `limits`: nullptr keeps the client's defaults.
Result<HttpReply> PostJSONStream(const std::string& url, const std::string& json_body,
                                 const ReplyStream& stream, HttpFailure* failed_at = nullptr,
                                 const HttpLimits* limits = nullptr);

}  // namespace velk
