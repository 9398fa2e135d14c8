// Whether a downloaded file is a whole gzip'd tar archive, before anything
// is unpacked from it: a reply that broke off, an error page saved in its
// place or a damaged stream is found here, not half-way through unpacking.
//
// Thread rules: reads only the file; safe from any thread.
#pragma once

#include <string>

#include "common/error.h"

namespace velk::vexd {

// No error when `path` is one or more whole gzip members (each trailer read
// and its check sum right) holding a tar archive whose entries read to its
// end. Errors (kind EBADMSG unless reading failed): "gzip: <what>",
// "tar: <what>", "tar: no entries"; opening or reading the file.
Error CheckGzipTar(const std::string& path);

}  // namespace velk::vexd
