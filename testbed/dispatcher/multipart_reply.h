// The multipart/form-data reply that hands out a job (Book, Rebook,
// GetConfig): part "json" with the BookResponse, then part "file" with the
// job's file, whose bytes are streamed from an open descriptor and never held
// in memory whole.
//
// Body layout (CRLF line ends):
//   --B / Content-Disposition: form-data; name="json" / (blank) / JSON
//   --B / Content-Disposition: form-data; name="file"; filename="F" /
//   Content-Type: application/octet-stream / (blank) / bytes
//   --B--
// A MultipartReply is read by one request at a time; several may share the
// same file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fd.h"

namespace velk::standin {

// The job's file, opened when the reply was decided.
struct ReplyFile {
  Fd fd;
  uint64_t size = 0;
  std::string filename;  // the file part's filename parameter
};

class MultipartReply {
 public:
  // `json` is the text of the "json" part; `boundary` defaults to a fresh
  // random one.
  MultipartReply(std::string json, std::shared_ptr<ReplyFile> file,
                 std::string boundary = RandomBoundary());

  // 60 random hexadecimal digits.
  static std::string RandomBoundary();

  const std::string& boundary() const { return boundary_; }
  // "multipart/form-data; boundary=<boundary>"
  std::string ContentType() const;
  // Length of the whole body.
  uint64_t Length() const;
  // Length of the damaged body: everything up to the middle of the file's
  // bytes, without the rest and without the closing delimiter.
  uint64_t DamagedLength() const;

  // Up to `max` bytes of the body from `offset`. Errors: the file cannot be
  // read or has shrunk (EIO).
  Result<std::string> Read(uint64_t offset, uint64_t max) const;

 private:
  std::string boundary_;
  std::string head_;  // everything before the file's bytes
  std::string tail_;  // everything after them
  std::shared_ptr<ReplyFile> file_;
};

// A filename parameter value: backslash and double quote escaped with a
// backslash, CR and LF written as %0D and %0A so no header can be forged.
std::string QuoteFilename(std::string_view name);

}  // namespace velk::standin
