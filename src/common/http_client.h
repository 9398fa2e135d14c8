// HTTP client: one request and one reply over libcurl, with time limits that
// catch a hung peer without bounding how long a large transfer may take.
//
// An HttpClient holds what requests share: a connection cache and a DNS
// cache. Each HttpRequest has an easy handle of its own, so any number of
// threads may run requests through one client at the same time; the client
// serialises access to the shared caches with its own locks. SharedHttpClient()
// is the process-wide client that the request helpers use.
//
// A request is built (body or multipart form, headers, limits), performed
// once, and gives an HttpReply: status code, status line text, Content-Type,
// and the body, or no body when the caller streams it (ReplyStream). Errors
// are values: a refused connect has kind ECONNREFUSED and its text contains
// "connect: connection refused"; a connect or stall time-out has kind
// ETIMEDOUT; a failure of the caller's stream callbacks comes back unchanged.
//
// A request of any method but GET and HEAD is sent at most once per
// Perform: it always goes on a new connection, never one from the cache,
// because libcurl silently repeats a request whose reused connection closes
// before the reply starts, and the peer may already have acted on it.
// GET and HEAD requests reuse cached connections.
//
// Thread rules: HttpClient is safe for concurrent use and must outlive the
// requests made from it. One HttpRequest belongs to one thread at a time.
// Every socket is opened close-on-exec; no signal is used for time-outs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fd.h"

namespace velk {

// Time limits of one request. No limit on the total time by default: a
// transfer that keeps moving may take as long as it needs.
struct HttpLimits {
  // The TCP connect must complete within this time.
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  // The transfer is aborted when it moves less than one byte per second for
  // this long (whole seconds; zero disables the check). curl averages the
  // speed over a few seconds, so after a trickle the abort can come up to
  // about 6 s later than this.
  std::chrono::seconds stall{std::chrono::minutes(5)};
  // The whole request must complete within this time; zero means no limit.
  std::chrono::milliseconds total{0};
  // Asked while the request runs (about once a second when nothing moves,
  // more often while data does); when it returns true the request is given
  // up with kind ECANCELED. Empty: the request is never cancelled. Runs on
  // the thread that performs the request.
  std::function<bool()> cancelled;
};

// The reply's head and, for whole-body requests, its body.
struct HttpReply {
  int status = 0;            // 200
  std::string status_line;   // "404 Not Found": code and reason as the peer sent them
  std::string content_type;  // the first Content-Type header, "" when absent
  std::string body;          // empty when the body was streamed
};

// Receives a streamed reply. on_head runs once, when the final header block
// is complete and before any body byte (also when the body is empty); it may
// be empty. on_body receives the body in chunks of any size. A callback that
// returns a failed Error aborts the transfer, and Perform returns that Error.
struct ReplyStream {
  std::function<Error(const HttpReply& head)> on_head;
  std::function<Error(std::string_view chunk)> on_body;
};

// The one body collector: an on_body that appends each chunk to `body`
// while the whole stays within `limit` bytes. A chunk that would pass the
// limit is not kept and aborts the transfer with `too_large` (the caller's
// words and kind, EMSGSIZE or EFBIG). `body` must outlive the transfer.
std::function<Error(std::string_view chunk)> CollectBody(std::string& body, size_t limit,
                                                         Error too_large);

// Where a failed request stopped, so callers can word their errors by step.
enum class HttpFailure {
  kNone,     // no failure
  kRequest,  // the request could not be built (bad URL, unusable form)
  kSend,     // no reply head arrived: connect, send or wait for the reply failed
  kUpload,   // reading a form file failed while it was being sent
  kReceive,  // the head arrived but the body broke off
  kCaller,   // a ReplyStream callback returned an error
};

class HttpClient;

// One request. Build it, then Perform() it once. Move-only.
class HttpRequest {
 public:
  HttpRequest(HttpRequest&&) noexcept;
  HttpRequest& operator=(HttpRequest&&) noexcept;
  ~HttpRequest();

  void SetLimits(const HttpLimits& limits);
  // Adds a request header line, "Name: value".
  void AddHeader(std::string line);
  // The request body and its Content-Type. Not combined with a form.
  void SetBody(std::string body, std::string_view content_type);

  // Multipart/form-data body, parts in the order added. curl draws a random
  // boundary and sets the Content-Type "multipart/form-data; boundary=...".
  // A field carries no Content-Type of its own. Errors: ENOMEM-like failures
  // of curl while creating the part.
  Error AddFormField(std::string_view name, std::string_view value);
  // A file part streamed from `file` (already open for reading, read from
  // offset 0) with its length taken now, so the request has a known length
  // and the file is never held in memory. `path` is used in error texts only.
  // Errors: EINVAL when `file` is not a regular file (its length is unknown).
  // In the disposition line, the file name's double quote, CR and LF are sent
  // as %22, %0D and %0A. A read failure during the transfer makes Perform fail
  // with HttpFailure::kUpload and the read error ("read <path>: ...").
  Error AddFormFile(std::string_view name, std::string_view filename, std::string_view content_type,
                    Fd file, std::string path);

  // Sends the request and reads the whole reply body into HttpReply::body.
  Result<HttpReply> Perform();
  // Sends the request and hands the reply to `stream`; HttpReply::body stays
  // empty. `stream` must outlive the call.
  Result<HttpReply> Perform(const ReplyStream& stream);

  // Where the last Perform failed; kNone after success.
  HttpFailure failure() const;

 private:
  friend class HttpClient;
  struct State;
  explicit HttpRequest(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// Beats while transfers run on the thread that holds it. While one lives,
// every request performed on its thread calls `beat` from curl's progress
// callback: about once a second while nothing moves, more often while data
// does. Each transfer is bounded by its limits (connect, stall, total), so a
// beat says the thread is busy with a transfer that may still go on, not
// stuck; a supervisor's keep-alive can ride on it. The innermost one on a
// thread is used; it must be destroyed on the thread that made it.
class TransferHeartbeat {
 public:
  explicit TransferHeartbeat(std::function<void()> beat);
  ~TransferHeartbeat();
  TransferHeartbeat(const TransferHeartbeat&) = delete;
  TransferHeartbeat& operator=(const TransferHeartbeat&) = delete;

  // The beat of the innermost heartbeat on this thread; empty when none.
  static std::function<void()> Current();

 private:
  std::function<void()> beat_;
  TransferHeartbeat* outer_;
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A new request for `method` ("GET", "POST", ...) to `url`, with the
  // default limits. Only http and https URLs are served. A GET follows up to
  // 10 redirects (downloads may be served that way) and reports only the
  // final reply; other methods never follow one and return the 3xx reply.
  // Errors: curl could not create a handle (ENOMEM).
  Result<HttpRequest> NewRequest(std::string_view method, std::string url);

  // The limits each request from NewRequest starts with: HttpLimits{}
  // unless set. Requests that set their own (SetLimits, Get, Post) are not
  // affected. Tests shorten them to watch a hung peer being given up.
  void SetDefaultLimits(const HttpLimits& limits);
  HttpLimits DefaultLimits() const;

  // Whole-body shortcuts.
  Result<HttpReply> Get(const std::string& url, const HttpLimits& limits = {});
  Result<HttpReply> Post(const std::string& url, std::string body, std::string_view content_type,
                         const HttpLimits& limits = {});

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

// The process-wide client. Created on first use and never destroyed, so
// requests still running on other threads at exit stay valid.
HttpClient& SharedHttpClient();

}  // namespace velk
