// Whether a downloaded file is a whole gzip'd tar archive, before anything
// is unpacked from it: a reply that broke off, an error page saved in its
// place or a damaged stream is found here, not half-way through unpacking.
//
// Thread rules: reads only the file; safe from any thread.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "common/fd.h"

struct archive;

namespace velk::vexd {

// No error when `path` is one or more whole gzip members (each trailer read
// and its check sum right) holding a tar archive whose entries read to its
// end. Errors (kind EBADMSG unless reading failed): "gzip: <what>",
// "tar: <what>", "tar: no entries"; opening or reading the file.
Error CheckGzipTar(const std::string& path);

// A gzip'd tar file open for reading entry by entry with libarchive.
struct GzipTarReader {
  struct Free {
    void operator()(struct archive* a) const;
  };
  Fd file;  // declared first: it outlives the reader that reads it
  std::unique_ptr<struct archive, Free> reader;
};

// Opens `path` for GzipTarReader. Errors: ENOMEM; opening the file;
// "tar: <what>" (EBADMSG) when libarchive cannot start reading it.
Result<GzipTarReader> OpenGzipTar(const std::string& path);

}  // namespace velk::vexd
