/*
 * Checks a downloaded gzip'd tar file in two full passes before anything is unpacked.
 * CheckGzipStream inflates the whole file and discards the output, which proves that every gzip
 * member ends in a verified trailer. Only then does CheckTarEntries read the file again through
 * OpenGzipTar, walking each entry's header and data. Each pass opens the file on its own, and
 * OpenGzipTar returns the descriptor and the libarchive reader together in one GzipTarReader.
 */
#include "vexd/gzip_tar_check.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zlib.h>

#include <memory>
#include <vector>

#include "common/fd.h"

namespace velk::vexd {
namespace {

// The stream must end in a gzip trailer whose check sum and length match;
// a cut-off download never gets that far.
Error CheckGzipStream(const std::string& path) {
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) return fd.error();
  z_stream zs{};
  // 15 + 16 asks zlib for a 32 KiB window and gzip framing only, so a raw zlib stream or a saved
  // error page fails as invalid data.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Error(ENOMEM, "gzip: cannot start inflating");
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
  std::vector<unsigned char> in(1 << 16), out(1 << 16);
  bool ended = false;  // the last member read so far ended with its trailer
  bool any = false;
  for (;;) {
    ssize_t n = ::read(fd->get(), in.data(), in.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::Sys(errno, "read", path);
    if (n == 0) break;
    any = true;
    zs.next_in = in.data();
    zs.avail_in = static_cast<uInt>(n);
    while (zs.avail_in > 0) {
      // A trailer followed by more bytes, in this read or a later one, starts a new member; bytes
      // that are not a gzip header then make inflate fail with EBADMSG.
      if (ended) {  // another gzip member follows
        inflateReset(&zs);
        ended = false;
      }
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      int rc = inflate(&zs, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Error(EBADMSG, fmt::format("gzip: {}", zs.msg ? zs.msg : "invalid data"));
      }
    }
  }
  if (!any) return Error(EBADMSG, "gzip: empty file");
  // Input that stops inside a member, for example a download cut off after its header, leaves
  // ended false.
  if (!ended) return Error(EBADMSG, "gzip: unexpected end of file");
  return {};
}

// Every entry's header and data read to the end of the archive.
Error CheckTarEntries(const std::string& path) {
  auto tar = OpenGzipTar(path);
  if (!tar) return tar.error();
  struct archive* a = tar->reader.get();
  int entries = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    // Warnings (ARCHIVE_WARN) are accepted; only ARCHIVE_FAILED and ARCHIVE_FATAL fail the check.
    if (rc < ARCHIVE_WARN) {
      return Error(EBADMSG, fmt::format("tar: {}", archive_error_string(a)));
    }
    ++entries;
    // Skipping still has to decompress the entry's data through the gzip filter, so damage inside
    // a file's contents is found, not just damage in headers.
    if (archive_read_data_skip(a) < ARCHIVE_WARN) {
      return Error(EBADMSG, fmt::format("tar: {}", archive_error_string(a)));
    }
  }
  // An archive holding only its end blocks decodes cleanly yet has nothing in it.
  if (entries == 0) return Error(EBADMSG, "tar: no entries");
  return {};
}

}  // namespace

void GzipTarReader::Free::operator()(struct archive* a) const { archive_read_free(a); }

Result<GzipTarReader> OpenGzipTar(const std::string& path) {
  GzipTarReader tar;
  tar.reader.reset(archive_read_new());
  if (!tar.reader) return Error(ENOMEM, "archive_read_new: out of memory");
  archive_read_support_filter_gzip(tar.reader.get());
  archive_read_support_format_tar(tar.reader.get());
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) return fd.error();
  // The descriptor moves into the result before libarchive starts on it, so the returned value
  // owns it and, by member order, closes it only after the reader is freed.
  tar.file = std::move(*fd);
  if (archive_read_open_fd(tar.reader.get(), tar.file.get(), 1 << 16) != ARCHIVE_OK) {
    return Error(EBADMSG, fmt::format("tar: {}", archive_error_string(tar.reader.get())));
  }
  return tar;
}

Error CheckGzipTar(const std::string& path) {
  Error err = CheckGzipStream(path);
  // The tar pass runs only after the gzip pass succeeds, so a cut-off file reports the gzip cause
  // rather than a tar one.
  if (err.ok()) err = CheckTarEntries(path);
  return err;
}

}  // namespace velk::vexd
