/*
 * Streams a GET reply into a file. The head callback creates or truncates the target, each body
 * chunk is written to it, and Close() is checked at the end, so a failed close counts as a save
 * failure. The create_failed flag is set only by the head callback, and it picks which caller-side
 * wording the error gets.
 */
#include "common/download.h"

#include <fcntl.h>

#include "common/fd.h"
#include "common/http_client.h"
#include "common/http_helpers.h"
#include "common/logger.h"
#include "common/path.h"

namespace velk {

Error DownloadFile(const std::string& url, const std::string& dir, const std::string& name) {
  const std::string target = JoinPath(StripTrailingSlashes(dir), name);
  Fd file;
  bool create_failed = false;
  ReplyStream stream;
  stream.on_head = [&](const HttpReply&) -> Error {
    auto fd = OpenFile(target, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!fd) {
      // Lets the error wording below tell a target that could not be opened from a write that
      // failed.
      create_failed = true;
      return fd.error();
    }
    file = std::move(*fd);
    return {};
  };
  stream.on_body = [&](std::string_view chunk) {
    return WriteAll(file.get(), chunk, "write " + target);
  };

  auto req = SharedHttpClient().NewRequest("GET", url);
  if (!req) return req.error().Wrap("failed to download file");
  auto reply = req->Perform(stream);
  if (!reply) {
    return WordHttpFailure(
        reply.error(), req->failure(),
        HttpFailureWords("failed to download file")
            .Receive("failed to save file")
            .Caller(create_failed ? "failed to create file" : "failed to save file"));
  }
  if (Error err = file.Close(); !err.ok()) return err.Wrap("failed to save file");
  Logf("Downloaded {} successfully. Saved file to: {}\n", url, target);
  return {};
}

}  // namespace velk
