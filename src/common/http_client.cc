/*
 * Turns libcurl's easy interface into one-shot HTTP requests. HttpClient::NewRequest makes a State
 * with its own easy handle, attaches the client's shared connection and DNS cache, and copies the
 * current default limits. The caller then adds headers, a body or form parts, and calls Perform
 * once. Perform sets every curl option, runs the transfer on the calling thread, and routes curl's
 * header, body and progress callbacks back into that State. Failures from caller callbacks, file
 * uploads and curl itself are folded into one Error, plus an HttpFailure class that failure()
 * reports.
 */
#include "common/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <vector>

#include "common/mutex.h"

namespace velk {
namespace {

// One owner per curl handle kind.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct ShareDeleter {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};
using CurlEasy = std::unique_ptr<CURL, EasyDeleter>;
using CurlMime = std::unique_ptr<curl_mime, MimeDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, SlistDeleter>;
using CurlShare = std::unique_ptr<CURLSH, ShareDeleter>;

// Runs curl_global_init at most once per process, even when clients are built on several threads
// at the same time. Every later call returns the code of that first run, so a failed init makes
// every NewRequest fail.
CURLcode GlobalInit() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return rc;
}

// Compares byte by byte after std::tolower, so "Content-Type:" matches the prefix "content-type:".
// A string shorter than the prefix never matches.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

// Strips only blanks and tabs at the front but any isspace at the back. That drops the "\r\n" that
// ends each header line curl passes in.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A form file part's data source: pread from a fixed descriptor so that curl
// can rewind (seek) without us sharing a file offset.
struct FileSource {
  Fd fd;
  std::string path;
  curl_off_t size = 0;
  curl_off_t offset = 0;
  // Points at State::upload_error, set by AddFormFile. TransferError checks it after a caller
  // error and before curl's own code.
  Error* failure = nullptr;  // where a read failure is reported

  // Hands curl at most the bytes left before the stat size. It returns 0 (end of part) once offset
  // reaches size. It reads with pread at `offset`, so a Seek only has to move `offset`. EINTR is
  // retried; any other read error aborts the transfer and records the error.
  static size_t Read(char* buf, size_t size, size_t nitems, void* arg) {
    auto* src = static_cast<FileSource*>(arg);
    // The size passed to curl_mime_data_cb fixes the part's length. For example, with size 100,
    // offset 96 and a 16 KiB buffer, want is 4.
    size_t want =
        std::min<curl_off_t>(static_cast<curl_off_t>(size * nitems), src->size - src->offset);
    if (want == 0) return 0;
    for (;;) {
      ssize_t n = ::pread(src->fd.get(), buf, want, src->offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *src->failure = Error::Sys(errno, "read", src->path);
        return CURL_READFUNC_ABORT;
      }
      if (n == 0) {
        // The request announced the length the file had when the part was
        // added; sending less would leave the peer waiting for the rest.
        *src->failure = Error(EIO, "read " + src->path + ": file shrank while being sent");
        return CURL_READFUNC_ABORT;
      }
      src->offset += n;
      return static_cast<size_t>(n);
    }
  }

  // Supports only absolute seeks within [0, size]. curl uses this to rewind a part, for example
  // when it has to send the form again. Any other request reports CURL_SEEKFUNC_FAIL.
  static int Seek(void* arg, curl_off_t offset, int origin) {
    auto* src = static_cast<FileSource*>(arg);
    if (origin != SEEK_SET || offset < 0 || offset > src->size) return CURL_SEEKFUNC_FAIL;
    src->offset = offset;
    return CURL_SEEKFUNC_OK;
  }
};

// Opens curl's sockets with SOCK_CLOEXEC, so a child started by exec during a transfer does not
// inherit the connection. Returning CURL_SOCKET_BAD makes curl treat the socket as not opened.
curl_socket_t OpenCloexecSocket(void*, curlsocktype, struct curl_sockaddr* addr) {
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

}  // namespace

namespace {
// The top of this thread's stack of live TransferHeartbeat objects. Each object links to the one
// that was on top before it.
thread_local TransferHeartbeat* innermost_heartbeat = nullptr;
}  // namespace

// Pushes this heartbeat, so transfers started on this thread while it lives use `beat`. Objects
// must be destroyed in reverse order of creation for the stack to stay right.
TransferHeartbeat::TransferHeartbeat(std::function<void()> beat)
    : beat_(std::move(beat)), outer_(innermost_heartbeat) {
  innermost_heartbeat = this;
}

TransferHeartbeat::~TransferHeartbeat() { innermost_heartbeat = outer_; }

// Returns a copy of the innermost beat function, or an empty one when none is live. SetOptions
// takes it at setup time, so a heartbeat created during a transfer is not used by that transfer.
std::function<void()> TransferHeartbeat::Current() {
  return innermost_heartbeat != nullptr ? innermost_heartbeat->beat_ : std::function<void()>();
}

struct HttpRequest::State {
  // Declared first so they are destroyed after the handle that uses them.
  std::vector<std::unique_ptr<FileSource>> files;
  CurlMime mime;
  CurlEasy easy;
  std::string method;
  std::string url;
  HttpLimits limits;
  std::vector<std::string> headers;
  std::optional<std::string> body;
  // Set on the first Perform. A second Perform fails with kRequest instead of reusing the handle
  // and its consumed reply.
  bool performed = false;
  HttpFailure failure = HttpFailure::kNone;

  // Filled while the transfer runs.
  const ReplyStream* stream = nullptr;
  HttpReply reply;
  bool head_done = false;  // the final header block has ended
  bool location = false;   // the current header block has a Location
  Error caller_error;
  Error upload_error;
  bool was_cancelled = false;       // limits.cancelled asked to give up
  std::function<void()> heartbeat;  // the performing thread's TransferHeartbeat
  char errbuf[CURL_ERROR_SIZE] = {};

  static size_t OnHeader(char* data, size_t size, size_t n, void* arg);
  static size_t OnBody(char* data, size_t size, size_t n, void* arg);
  static int OnProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  Error TransferError(CURLcode rc);
  // Sets every option of the transfer on `easy`; `header_list` receives the
  // request's header lines and must outlive the transfer.
  Error SetOptions(CurlSlist& header_list);
  Result<HttpReply> Perform(const ReplyStream* reply_stream);
};

// curl calls this often during a transfer, also while no data moves. Each call beats the
// heartbeat, then asks `cancelled`. A nonzero return makes curl abort with an aborted-by-callback
// error, which TransferError reports as ECANCELED.
int HttpRequest::State::OnProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* s = static_cast<State*>(arg);
  if (s->heartbeat) s->heartbeat();
  if (!s->limits.cancelled || !s->limits.cancelled()) return 0;
  s->was_cancelled = true;
  return 1;
}

// Sees each header line, status lines included. It tracks which header block is the final one and
// passes that block to on_head. It keeps the status code, the status text and the first
// Content-Type of the current block.
size_t HttpRequest::State::OnHeader(char* data, size_t size, size_t n, void* arg) {
  auto* s = static_cast<State*>(arg);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    // A new header block: an interim 1xx reply or a followed redirect comes
    // before the final one, so each block starts afresh.
    std::string_view rest = TrimSpace(line);
    // For "HTTP/1.1 404 Not Found\r\n", rest becomes "404 Not Found" and status 404. For "HTTP/2
    // 200\r\n" it becomes "200" and status 200. A line with no space gives an empty status line
    // and status 0.
    size_t sp = rest.find(' ');
    rest = sp == std::string_view::npos ? std::string_view() : TrimSpace(rest.substr(sp + 1));
    s->reply.status_line = std::string(rest);
    s->reply.status = 0;
    for (char c : rest.substr(0, 3)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) break;
      s->reply.status = s->reply.status * 10 + (c - '0');
    }
    s->reply.content_type.clear();
    s->head_done = false;
    s->location = false;
    return line.size();
  }
  // A blank line ends a header block. Only a block that curl will not follow past becomes the
  // reply's head.
  if (line == "\r\n" || line == "\n") {
    if (s->reply.status < 200) return line.size();  // interim reply
    // curl follows a 3xx with a Location (GET only); its body is not the reply.
    if (s->reply.status >= 300 && s->reply.status < 400 && s->location && s->method == "GET") {
      return line.size();
    }
    s->head_done = true;
    if (s->stream != nullptr && s->stream->on_head) {
      s->caller_error = s->stream->on_head(s->reply);
      // Returning less than the line size makes curl stop with a write error. TransferError then
      // returns the caller's error instead of curl's text.
      if (!s->caller_error.ok()) return 0;
    }
    return line.size();
  }
  // Only a Location with a value counts. A bare "Location:" leaves the 3xx as the final reply.
  if (StartsWithNoCase(line, "location:") && !TrimSpace(line.substr(9)).empty()) {
    s->location = true;
  }
  // 13 is the length of "content-type:". The empty() check keeps the first Content-Type of the
  // block; it is cleared again when a new block starts.
  if (StartsWithNoCase(line, "content-type:") && s->reply.content_type.empty()) {
    s->reply.content_type = std::string(TrimSpace(line.substr(13)));
  }
  return line.size();
}

// Without a stream, the body is collected in reply.body. With one, each chunk goes to on_body and
// nothing is kept.
size_t HttpRequest::State::OnBody(char* data, size_t size, size_t n, void* arg) {
  auto* s = static_cast<State*>(arg);
  std::string_view chunk(data, size * n);
  if (!s->head_done) return chunk.size();  // body of a redirect being followed
  if (s->stream == nullptr) {
    s->reply.body.append(chunk);
    return chunk.size();
  }
  if (s->stream->on_body) {
    s->caller_error = s->stream->on_body(chunk);
    // Short return, as in OnHeader: curl aborts and the caller's error is the result.
    if (!s->caller_error.ok()) return 0;
  }
  return chunk.size();
}

// Picks the error in a fixed order: the caller callback's error, then a form file's read error,
// then curl's code. The failure class says how far the exchange got: kSend before the final head,
// kReceive after it.
Error HttpRequest::State::TransferError(CURLcode rc) {
  if (!caller_error.ok()) {
    failure = HttpFailure::kCaller;
    return caller_error;
  }
  if (!upload_error.ok()) {
    failure = HttpFailure::kUpload;
    return upload_error;
  }
  failure = head_done ? HttpFailure::kReceive : HttpFailure::kSend;
  std::string prefix = method + " " + url + ": ";
  if (was_cancelled) return Error(ECANCELED, prefix + "cancelled");
  std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  long os_errno = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_OS_ERRNO, &os_errno);
  int kind = EIO;
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      failure = HttpFailure::kRequest;
      kind = EINVAL;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      kind = EHOSTUNREACH;
      break;
    case CURLE_COULDNT_CONNECT:
      if (os_errno != 0) {
        // Worded like the system call that failed, so a refused connect reads
        // "<METHOD> <url>: connect: connection refused".
        int e = static_cast<int>(os_errno);
        return Error(e, prefix + "connect: " + ErrnoText(e), e);
      }
      kind = EHOSTUNREACH;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      kind = ETIMEDOUT;
      break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      // The socket's own errno is used when curl has one. Otherwise ECONNRESET stands for a
      // dropped connection.
      kind = os_errno != 0 ? static_cast<int>(os_errno) : ECONNRESET;
      break;
    case CURLE_GOT_NOTHING:
      kind = ECONNRESET;
      break;
    case CURLE_OUT_OF_MEMORY:
      kind = ENOMEM;
      break;
    default:
      kind = EIO;
  }
  // The os errno travels as the third argument even when the kind was chosen from the curl code.
  return Error(kind, prefix + text, static_cast<int>(os_errno));
}

Error HttpRequest::State::SetOptions(CurlSlist& header_list) {
  CURL* h = easy.get();
  CURLcode rc = CURLE_OK;
  // Keeps the first failing setopt code and ignores later ones. One check at the end then reports
  // the earliest failure.
  auto set = [&rc](CURLcode r) {
    if (rc == CURLE_OK) rc = r;
  };
  // curl_slist_append returns the list head, which is a new node only when the list was empty.
  // Releasing before reset stops the unique_ptr from freeing the list it is handed back. On
  // failure the old list is kept.
  auto add_header = [&](const std::string& line) {
    curl_slist* l = curl_slist_append(header_list.get(), line.c_str());
    if (l == nullptr) return set(CURLE_OUT_OF_MEMORY);
    header_list.release();
    header_list.reset(l);
  };
  for (const auto& line : headers) add_header(line);
  // A request body goes at once; waiting for "100 Continue" only adds a
  // round trip (or a second's stall with peers that never send it).
  add_header("Expect:");

  set(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf));
  set(curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OpenCloexecSocket));
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count())));
  set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L));
  set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count())));
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count())));
  // Progress callbacks are switched on only when something needs them: a cancel check or a
  // heartbeat. Otherwise curl does no progress work at all.
  heartbeat = TransferHeartbeat::Current();
  if (limits.cancelled || heartbeat) {
    set(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &State::OnProgress));
    set(curl_easy_setopt(h, CURLOPT_XFERINFODATA, this));
    set(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
  }
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &State::OnHeader));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, this));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &State::OnBody));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, this));
  // Larger reads than curl's 16 KiB default: a streamed package then costs
  // far fewer recv and write calls (the curl tool uses 100 KiB likewise).
  set(curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 128L * 1024));
  if (method != "GET" && method != "HEAD") {
    // A request that may change state at the peer goes out once. libcurl
    // sends a request again by itself when a connection taken from the
    // cache dies before any reply byte, which would repeat a command (a
    // second Book) the peer may already have carried out. A new connection
    // is never retried that way; it is closed afterwards, since no later
    // request of this kind may reuse it anyway.
    set(curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L));
    set(curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L));
  }
  if (method == "GET") {
    // Downloads may be served through a redirect; commands are never redirected.
    set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L));
    set(curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L));
    set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  }
  // A form and a raw body are exclusive; asking for both is a request error before any network
  // use.
  if (mime != nullptr && body.has_value()) {
    return Error(EINVAL, method + " " + url + ": request has both a body and a form");
  }
  if (mime != nullptr) {
    set(curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get()));
  } else if (body.has_value() || method == "POST") {
    // A POST with no body still sends POSTFIELDS of length 0. Without it curl would try to read a
    // body from stdin-style defaults.
    if (!body.has_value()) body.emplace();
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data()));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size())));
  } else if (method == "GET") {
    set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
  } else if (method == "HEAD") {
    set(curl_easy_setopt(h, CURLOPT_NOBODY, 1L));
  }
  // A GET carrying a form or body would be sent as POST by curl, so the method word is forced back
  // to GET. Other words, such as PUT or DELETE, are always sent as given.
  if (method != "GET" && method != "POST" && method != "HEAD") {
    set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str()));
  } else if (method == "GET" && (mime != nullptr || body.has_value())) {
    set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET"));
  }
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get()));
  // Setup failures are kRequest errors; only out-of-memory is told apart from a bad option.
  if (rc != CURLE_OK) {
    return Error(rc == CURLE_OUT_OF_MEMORY ? ENOMEM : EINVAL,
                 method + " " + url + ": setting up the request: " + curl_easy_strerror(rc));
  }
  return {};
}

Result<HttpReply> HttpRequest::State::Perform(const ReplyStream* reply_stream) {
  if (performed) {
    failure = HttpFailure::kRequest;
    return Error(EINVAL, method + " " + url + ": request already performed");
  }
  performed = true;
  stream = reply_stream;
  CURL* h = easy.get();
  CurlSlist header_list;
  // The header list lives in this frame until the transfer ends, so SetOptions gets it by
  // reference.
  if (Error err = SetOptions(header_list); !err.ok()) {
    failure = HttpFailure::kRequest;
    return err;
  }

  CURLcode rc = curl_easy_perform(h);
  // The handle keeps pointers to these; they must not outlive the transfer there.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  stream = nullptr;
  // On failure the partly filled reply stays in State, unread.
  if (rc != CURLE_OK) return TransferError(rc);
  failure = HttpFailure::kNone;
  // Moves the reply out, so State no longer holds the body.
  return std::move(reply);
}

HttpRequest::HttpRequest(std::unique_ptr<State> state) : s_(std::move(state)) {}
HttpRequest::HttpRequest(HttpRequest&&) noexcept = default;
HttpRequest& HttpRequest::operator=(HttpRequest&&) noexcept = default;
HttpRequest::~HttpRequest() = default;

void HttpRequest::SetLimits(const HttpLimits& limits) { s_->limits = limits; }
void HttpRequest::AddHeader(std::string line) { s_->headers.push_back(std::move(line)); }

// The Content-Type line joins the caller's headers. A second SetBody replaces the body but adds
// another Content-Type line.
void HttpRequest::SetBody(std::string body, std::string_view content_type) {
  s_->body = std::move(body);
  s_->headers.push_back("Content-Type: " + std::string(content_type));
}

Error HttpRequest::AddFormField(std::string_view name, std::string_view value) {
  // The form is created on first use and reused by every later part. If curl_mime_init fails, mime
  // stays null and the add reports ENOMEM.
  if (s_->mime == nullptr) s_->mime.reset(curl_mime_init(s_->easy.get()));
  curl_mimepart* part = s_->mime ? curl_mime_addpart(s_->mime.get()) : nullptr;
  if (part == nullptr) return Error(ENOMEM, "curl_mime_addpart: out of memory");
  std::string n(name);
  CURLcode rc = curl_mime_name(part, n.c_str());
  if (rc == CURLE_OK) rc = curl_mime_data(part, value.data(), value.size());
  if (rc != CURLE_OK)
    return Error(ENOMEM, std::string("curl_mime_data: ") + curl_easy_strerror(rc));
  return {};
}

Error HttpRequest::AddFormFile(std::string_view name, std::string_view filename,
                               std::string_view content_type, Fd file, std::string path) {
  struct stat st;
  // The size is read from the open descriptor at add time. That size is what the request
  // announces, whatever the path names later.
  if (::fstat(file.get(), &st) != 0) return Error::Sys(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return Error(EINVAL, path + ": not a regular file");
  auto src = std::make_unique<FileSource>();
  src->fd = std::move(file);
  src->path = std::move(path);
  src->size = static_cast<curl_off_t>(st.st_size);
  // Read errors of this file land in the request's upload_error, which outlives every FileSource
  // since both belong to State.
  src->failure = &s_->upload_error;
  if (s_->mime == nullptr) s_->mime.reset(curl_mime_init(s_->easy.get()));
  curl_mimepart* part = s_->mime ? curl_mime_addpart(s_->mime.get()) : nullptr;
  if (part == nullptr) return Error(ENOMEM, "curl_mime_addpart: out of memory");
  std::string n(name), f(filename), t(content_type);
  CURLcode rc = curl_mime_name(part, n.c_str());
  if (rc == CURLE_OK) rc = curl_mime_filename(part, f.c_str());
  if (rc == CURLE_OK) rc = curl_mime_type(part, t.c_str());
  if (rc == CURLE_OK) {
    // curl keeps src.get() as callback data, so the FileSource must stay alive as long as the
    // mime. The `files` vector in State holds it for that.
    rc = curl_mime_data_cb(part, src->size, &FileSource::Read, &FileSource::Seek, nullptr,
                           src.get());
  }
  if (rc != CURLE_OK)
    return Error(ENOMEM, std::string("curl_mime_data_cb: ") + curl_easy_strerror(rc));
  s_->files.push_back(std::move(src));
  return {};
}

Result<HttpReply> HttpRequest::Perform() { return s_->Perform(nullptr); }
Result<HttpReply> HttpRequest::Perform(const ReplyStream& stream) { return s_->Perform(&stream); }
HttpFailure HttpRequest::failure() const { return s_->failure; }

struct HttpClient::Shared {
  CurlShare share;
  // One mutex per curl lock kind, indexed by curl_lock_data. Curl calls the share's lock and
  // unlock callbacks around every use of the shared data.
  std::mutex locks[CURL_LOCK_DATA_LAST];
  CURLcode init_rc = CURLE_OK;
  mutable Mutex defaults_mu;
  HttpLimits defaults GUARDED_BY(defaults_mu);

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* arg) {
    static_cast<Shared*>(arg)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* arg) {
    static_cast<Shared*>(arg)->locks[data].unlock();
  }
};

// All requests of one client share connections and DNS answers. A failed global init is kept and
// reported by each NewRequest instead of here.
HttpClient::HttpClient() : shared_(std::make_unique<Shared>()) {
  shared_->init_rc = GlobalInit();
  if (shared_->init_rc != CURLE_OK) return;
  shared_->share.reset(curl_share_init());
  if (shared_->share == nullptr) return;  // requests then run without shared caches
  CURLSH* sh = shared_->share.get();
  curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Shared::Lock);
  curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Shared::Unlock);
  curl_share_setopt(sh, CURLSHOPT_USERDATA, shared_.get());
  // Sharing CONNECT lets a GET reuse another request's open connection. Requests other than GET
  // and HEAD opt out with FRESH_CONNECT and FORBID_REUSE.
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

HttpClient::~HttpClient() = default;

Result<HttpRequest> HttpClient::NewRequest(std::string_view method, std::string url) {
  if (shared_->init_rc != CURLE_OK) {
    return Error(EIO, std::string("curl_global_init: ") + curl_easy_strerror(shared_->init_rc));
  }
  auto state = std::make_unique<HttpRequest::State>();
  state->easy.reset(curl_easy_init());
  if (state->easy == nullptr) return Error(ENOMEM, "curl_easy_init: out of memory");
  if (shared_->share != nullptr)
    curl_easy_setopt(state->easy.get(), CURLOPT_SHARE, shared_->share.get());
  state->method = std::string(method);
  state->url = std::move(url);
  // The defaults are copied now, so SetDefaultLimits affects only requests created later.
  state->limits = DefaultLimits();
  return HttpRequest(std::move(state));
}

void HttpClient::SetDefaultLimits(const HttpLimits& limits) {
  MutexLock lock(shared_->defaults_mu);
  shared_->defaults = limits;
}

HttpLimits HttpClient::DefaultLimits() const {
  MutexLock lock(shared_->defaults_mu);
  return shared_->defaults;
}

Result<HttpReply> HttpClient::Get(const std::string& url, const HttpLimits& limits) {
  auto req = NewRequest("GET", url);
  if (!req) return req.error();
  req->SetLimits(limits);
  return req->Perform();
}

Result<HttpReply> HttpClient::Post(const std::string& url, std::string body,
                                   std::string_view content_type, const HttpLimits& limits) {
  auto req = NewRequest("POST", url);
  if (!req) return req.error();
  req->SetLimits(limits);
  req->SetBody(std::move(body), content_type);
  return req->Perform();
}

HttpClient& SharedHttpClient() {
  // A function-local static: the first caller builds it, and concurrent first calls wait for that
  // one construction.
  static HttpClient* client = new HttpClient();  // never destroyed, see header
  return *client;
}

// Returns an on_body callback that appends to `body` until it would exceed `limit` bytes. At that
// point it returns `too_large` and the transfer stops. `body` is captured by reference and must
// outlive the request.
std::function<Error(std::string_view chunk)> CollectBody(std::string& body, size_t limit,
                                                         Error too_large) {
  return [&body, limit, too_large = std::move(too_large)](std::string_view chunk) {
    // Room is limit minus what is held, floored at zero. With limit 10 and 8 bytes held, a 3-byte
    // chunk fails and a 2-byte chunk fits.
    if (chunk.size() > limit - std::min(limit, body.size())) return too_large;
    body.append(chunk);
    return Error();
  };
}

}  // namespace velk
