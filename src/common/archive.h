// Gzip-compressed tar archives: unpacking a simulation package into a job
// directory and checking a package's shape before it is submitted
// (archive_read.cc), and writing an archive member by member
// (archive_write.cc).
//
// A simulation package is a ".tar.gz" with exactly one ".json5" file at its
// root (a name whose directory part is ".", as "config.json5" or
// "./config.json5") and exactly one directory entry named "data/".
//
// Everything streams: no archive and no member is ever held in memory whole.
// Thread rules: the functions are safe to call concurrently on different
// files; none changes the working directory. A TarGzWriter belongs to one
// thread at a time. Every descriptor and libarchive handle is owned and
// closed on every path; descriptors are close-on-exec.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/fd.h"
#include "common/parallel_gzip.h"

namespace velk {

// Unpacks the gzip-compressed tar `archive` into the directory `dest`.
//
// Regular files are created 0666 (before the umask), truncating an existing
// file; the entry's own mode is not applied. Missing folders on the way to
// a file are created 0777 (before the umask), so a file listed before its
// folder's entry, or without one, unpacks; `dest` itself must exist then.
// Directories are created with any missing parents and the entry's
// permission bits (0777 at most); an existing directory is fine. Other
// entry types (links, devices, fifos) create nothing: the line "Ignoring
// file type: <flag> in <name>" goes to standard output instead.
//
// Safety: no entry ever writes outside `dest`. An entry whose cleaned path
// climbs out of `dest` stops the unpacking with EPERM ("refusing archive
// entry <name>: it would land outside <dest>"); a leading "/" is taken
// relative to `dest`. Below `dest`, every path element is opened with
// O_NOFOLLOW relative to its parent directory, so a symbolic link already
// sitting in the tree (as a directory on the way or as the target file)
// fails the entry instead of being followed. No link is ever created.
//
// Errors, each keeping the cause's kind: "could not open source file: ...",
// "could not create gzip reader: ..." (not gzip: EBADMSG), "could not read
// tar archive: ...", "could not create file: ...", "could not copy file
// contents: ...", "could not create directory: ...". Files unpacked before
// a failure stay.
Error UntarGz(const std::string& archive, const std::string& dest);

// Checks that `path` is a whole gzip-compressed tar archive, reading it
// once to the end without unpacking anything: ok only when the gzip stream
// ends with its trailer and matching checksum, and every tar member can be
// read to its end. A symbolic link is not followed (ELOOP) and anything but
// a regular file is refused (EINVAL) without blocking on it. Errors:
// "open <path>: ..." (kind from open), EBADMSG for
// a file that is not gzip, is cut off ("unexpected end of file") or is
// damaged, libarchive's text for a broken tar inside a whole gzip stream.
Error CheckTarGz(const std::string& path);

// Checks that `path` is a simulation package, reading the archive once:
// ok when it is one.
// Refusals (EINVAL): "file does not have .tar.gz suffix" (decided from the
// name, nothing opened), "multiple .json5 files found at root level" (at
// the second one), "multiple data directories found at root level", "no
// .json5 file found at root level", "no data directory found at root
// level". Failures to open, decompress or read the archive are returned as
// they come ("open <path>: ...", "gzip: invalid header", libarchive's text).
Error AnalyzeTarFile(const std::string& path);
// AnalyzeTarFile of a file already open for reading (`file`, read from its
// start; `path` gives the name checked for the suffix and used in errors).
// The offset of `file` is left wherever reading stopped.
Error AnalyzeTarFile(int file, const std::string& path);

// One member of an archive to write: the file on disk and its name inside
// the archive.
struct ArchiveMember {
  std::string source;
  std::string name;
};

// Writes a gzip-compressed tar archive member by member: POSIX ustar
// headers, with a pax extended header only for a member whose name or
// values do not fit ustar; one gzip member with no name or time in its
// header, compressed on all cores into a single deflate stream; `options`
// choose the deflate engine, its level and the threads, by default
// libdeflate's level 4 on every usable CPU up to four
// (common/parallel_gzip.h). Each
// member is a regular file named as given, carrying the file's permission
// bits, owner and group (ids, and names where the system
// knows them), size and modification time rounded to the nearest second.
//
// Usage: Create(), Add() for each member, Close(). The destructor is only a
// safety net: it ends the archive but reports nothing and does not fsync.
class TarGzWriter {
 public:
  // Creates or truncates `path` (0666 before the umask). Errors read
  // "open <path>: ..."; a level the engine lacks is EINVAL.
  static Result<TarGzWriter> Create(const std::string& path, const GzipOptions& options = {});
  // Writes to `out`, a file already open for writing at offset 0 (one the
  // caller created exclusively, so the archive goes to exactly that file
  // and not to whatever its name leads to later). `path` names it in errors.
  static Result<TarGzWriter> Create(Fd out, const std::string& path,
                                    const GzipOptions& options = {});

  TarGzWriter(TarGzWriter&&) noexcept;
  TarGzWriter& operator=(TarGzWriter&&) noexcept;
  ~TarGzWriter();

  // Appends `source` under `name`, copying its content in chunks. `source`
  // must be a regular file and is opened with O_NOFOLLOW, so a symbolic
  // link is refused (ELOOP), as is any other kind (EINVAL). Exactly the
  // size seen when the file is opened is stored: a file that shrinks while
  // it is copied fails (EIO), bytes appended meanwhile are left out. The
  // first failure is returned unchanged ("open <source>: ...",
  // "read <source>: ...", "write <archive>: ...", ENOSPC included); the
  // writer is unusable after a failure. Compressed output may lag a few
  // MiB behind, so a write error can also first show in Close.
  Error Add(const std::string& source, const std::string& name);

  // Writes the end-of-archive blocks and the gzip trailer, flushes the file
  // to stable storage (fsync) and closes it. Needed for a complete archive.
  Error Close();

 private:
  struct State;
  explicit TarGzWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Create(out_path), Add() for each member in order, Close(). Writes to
// `out_path` only; a caller that needs the archive whole under its real
// name writes to a temporary name and renames. A failing member's error is
// wrapped as "add file <name> to archive: ...".
Error WriteTarGz(const std::string& out_path, const std::vector<ArchiveMember>& members,
                 const GzipOptions& options = {});

}  // namespace velk
