#include "vkc/worker_fetch.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>

namespace velk::vkc {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using CurlEasy = std::unique_ptr<CURL, EasyDeleter>;
using CurlMulti = std::unique_ptr<CURLM, MultiDeleter>;

// Longest status line kept for an error; a peer may send anything there.
constexpr size_t kMaxStatusLine = 64;
// How often the loop wakes to check the overall deadline and cancellation.
constexpr std::chrono::milliseconds kTick{50};

CURLcode globalInit() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return rc;
}

curl_socket_t openCloexecSocket(void*, curlsocktype, struct curl_sockaddr* addr) {
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// One request in flight, with its reply as far as it has come.
struct Transfer {
  CurlEasy easy;
  size_t max_bytes = 0;
  std::string body;
  std::string status_line;  // of the last header block: "HTTP/1.1 404 Not Found"
  bool too_big = false;
  bool attached = false;  // added to the multi handle and not yet removed
  Result<std::string> result = Error(ETIMEDOUT, "timed out");

  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      t->status_line = line.substr(0, kMaxStatusLine);
    }
    return size * count;
  }
  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t n = size * count;
    if (t->body.size() + n > t->max_bytes) {
      t->too_big = true;
      return 0;  // aborts the transfer with CURLE_WRITE_ERROR
    }
    t->body.append(data, n);
    return n;
  }
};

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string sizeText(size_t bytes) {
  constexpr size_t kMiB = 1024 * 1024;
  return bytes % kMiB == 0 ? fmt::format("{} MiB", bytes / kMiB) : fmt::format("{} bytes", bytes);
}

// The outcome of a finished transfer.
Result<std::string> outcome(Transfer& t, CURLcode rc) {
  CURL* h = t.easy.get();
  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status == 200) return std::move(t.body);
    // "HTTP/1.1 404 Not Found" is shown as "HTTP 404 Not Found".
    std::string_view line = t.status_line;
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return Error(EPROTO, fmt::format("HTTP {}", status));
    return Error(EPROTO, fmt::format("HTTP {}", line.substr(blank + 1)));
  }
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  switch (rc) {
    case CURLE_WRITE_ERROR:
      if (t.too_big) return Error(EFBIG, "reply over " + sizeText(t.max_bytes));
      break;
    case CURLE_OPERATION_TIMEDOUT:
      return Error(ETIMEDOUT, "timed out");
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error(EHOSTUNREACH, "unknown host");
    case CURLE_COULDNT_CONNECT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (os_errno != 0) {
        const int e = static_cast<int>(os_errno);
        return Error(e, ErrnoText(e), e);
      }
      break;
    case CURLE_URL_MALFORMAT:
      return Error(EINVAL, "bad address");
    // An answer without an HTTP status line is HTTP/0.9 to curl, which it
    // refuses as an unsupported protocol; our URLs are all http.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
      return Error(EPROTO, "not HTTP");
    case CURLE_GOT_NOTHING:
      return Error(EPROTO, "no reply");
    default:
      break;
  }
  return Error(EIO, lowerFirst(curl_easy_strerror(rc)));
}

Error setUp(Transfer& t, const std::string& url, const FetchLimits& limits) {
  CURL* h = curl_easy_init();
  if (h == nullptr) return Error(ENOMEM, "no curl handle");
  t.easy.reset(h);
  t.max_bytes = limits.max_bytes;
  const long limit_ms = static_cast<long>(std::max<int64_t>(limits.limit.count(), 1));
  bool ok = true;
  auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &openCloexecSocket));
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limit_ms));
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limit_ms));
  set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &t));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::OnBody));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &t));
  // A name lookup still running when its transfer is given up would
  // otherwise hold the clean-up until the system resolver gives up on it;
  // its thread is left to end by itself instead.
  set(curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L));
  if (!ok) return Error(EINVAL, "bad address");
  return {};
}

}  // namespace

std::vector<Result<std::string>> FetchPages(const std::vector<std::string>& urls,
                                            const FetchLimits& limits) {
  std::vector<Result<std::string>> results;
  if (urls.empty()) return results;
  if (globalInit() != CURLE_OK) {
    results.assign(urls.size(), Error(EIO, "curl_global_init failed"));
    return results;
  }
  CurlMulti multi(curl_multi_init());
  if (!multi) {
    results.assign(urls.size(), Error(ENOMEM, "no curl handle"));
    return results;
  }
  // Declared after the multi handle so that each easy handle is removed
  // from it and cleaned up before the multi handle goes.
  std::vector<Transfer> transfers(urls.size());
  struct Detach {
    CURLM* multi;
    std::vector<Transfer>& transfers;
    ~Detach() {
      for (Transfer& t : transfers) {
        if (t.attached) curl_multi_remove_handle(multi, t.easy.get());
      }
    }
  } detach{multi.get(), transfers};

  for (size_t i = 0; i < urls.size(); ++i) {
    Transfer& t = transfers[i];
    if (Error err = setUp(t, urls[i], limits); !err.ok()) {
      t.result = err;
      continue;
    }
    curl_easy_setopt(t.easy.get(), CURLOPT_PRIVATE, &t);
    if (curl_multi_add_handle(multi.get(), t.easy.get()) != CURLM_OK) {
      t.result = Error(ENOMEM, "no curl handle");
      continue;
    }
    t.attached = true;
  }

  // Each transfer ends by its own limit; this deadline only backs them up,
  // so that the call ends in time even if one of them does not.
  const auto deadline = std::chrono::steady_clock::now() + limits.limit + 2 * kTick;
  bool cancelled = false;
  int running = 1;
  while (running > 0) {
    curl_multi_perform(multi.get(), &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      CURLcode rc = msg->data.result;
      t->result = outcome(*t, rc);
      curl_multi_remove_handle(multi.get(), t->easy.get());
      t->attached = false;
    }
    if (running == 0) break;
    if (limits.cancelled && limits.cancelled()) {
      cancelled = true;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    const auto wait = std::min<std::chrono::steady_clock::duration>(kTick, deadline - now);
    curl_multi_poll(
        multi.get(), nullptr, 0,
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) + 1,
        nullptr);
  }
  for (Transfer& t : transfers) {
    if (t.attached && cancelled) t.result = Error(ECANCELED, "cancelled");
    results.push_back(std::move(t.result));
  }
  return results;
}

}  // namespace velk::vkc
