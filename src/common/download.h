// DownloadFile: fetch a URL into a file, streaming the body to disk.
//
// Used by the simulator update and the daily market-data download. The
// reply's status is not examined: whatever body the server sends (an error
// page included) is saved, and callers find a bad download when the saved
// archive fails to unpack.
//
// Thread rules: safe to call from several threads at once (it goes through
// SharedHttpClient()); two calls must not write the same target.
#pragma once

#include <string>

#include "common/error.h"

namespace velk {

// GETs `url` (redirects followed) and writes its body to `dir` joined with
// `name`, created or truncated with mode 0666 before umask. `dir` must exist.
// The file is created only once the reply's head has arrived. On success logs
// "Downloaded <url> successfully. Saved file to: <path>". Errors, each
// keeping the cause's kind:
//   "failed to download file: <cause>"  no reply (nothing is created)
//   "failed to create file: <cause>"    the target could not be opened
//   "failed to save file: <cause>"      writing, or the body broke off or
//                                       stalled for 5 minutes (the partial file stays)
Error DownloadFile(const std::string& url, const std::string& dir, const std::string& name);

}  // namespace velk
