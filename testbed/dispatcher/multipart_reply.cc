/*
 * Builds the job reply body as three regions: a head text holding the whole "json" part and the
 * file part's headers, the job file's bytes read from its descriptor on demand, and a tail text
 * with the closing delimiter. The constructor formats head and tail once. Length and DamagedLength
 * are sums of their sizes and the file size. Read serves any window of that body by offset, so a
 * sender can call it with advancing offsets until it reaches Length.
 */
#include "dispatcher/multipart_reply.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <random>

namespace velk::standin {

std::string MultipartReply::RandomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  // Each call of rd() picks one digit by its value modulo 16; sixty calls give the sixty digits.
  for (int i = 0; i < 60; ++i) out += kHex[rd() % 16];
  return out;
}

std::string QuoteFilename(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

MultipartReply::MultipartReply(std::string json, std::shared_ptr<ReplyFile> file,
                               std::string boundary)
    : boundary_(std::move(boundary)), file_(std::move(file)) {
  // The head ends with the blank line after Content-Type, so the file's bytes follow it directly;
  // {0} is the boundary, used for both parts.
  head_ = fmt::format(
      "--{0}\r\nContent-Disposition: form-data; name=\"json\"\r\n\r\n{1}\r\n"
      "--{0}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{2}\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      boundary_, json, QuoteFilename(file_->filename));
  // The leading CRLF ends the file part's content before the closing delimiter.
  tail_ = fmt::format("\r\n--{}--\r\n", boundary_);
}

std::string MultipartReply::ContentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

uint64_t MultipartReply::Length() const { return head_.size() + file_->size + tail_.size(); }

// Integer halving rounds down: with a 200-byte head and a 101-byte file this is 200 + 50 = 250.
uint64_t MultipartReply::DamagedLength() const { return head_.size() + file_->size / 2; }

Result<std::string> MultipartReply::Read(uint64_t offset, uint64_t max) const {
  std::string out;
  // The end is clamped to the body length; an offset at or past Length falls through every region
  // below and yields an empty string.
  uint64_t end = std::min(offset + max, Length());
  // The three regions in turn: head, file bytes, tail.
  if (offset < head_.size()) {
    // With a 100-byte head, offset 90 and end 300, this copies the head's last 10 bytes and moves
    // offset to 100.
    uint64_t n = std::min<uint64_t>(end, head_.size()) - offset;
    out.append(head_, offset, n);
    offset += n;
  }
  uint64_t file_end = head_.size() + file_->size;
  // A loop, because pread may return fewer bytes than asked; an EINTR is retried, and a zero
  // return means the file is shorter than the size recorded.
  while (offset < end && offset < file_end) {
    uint64_t want = std::min(end, file_end) - offset;
    std::string buf(want, '\0');
    ssize_t n =
        ::pread(file_->fd.get(), buf.data(), want, static_cast<off_t>(offset - head_.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::Sys(errno, "read", file_->filename);
    if (n == 0) return Error(EIO, "read " + file_->filename + ": file shrank while being sent");
    out.append(buf, 0, static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  if (offset < end) {
    // The position within the tail is the offset minus the end of the file's bytes, so a window
    // may start inside any of the three regions.
    out.append(tail_, offset - file_end, end - offset);
  }
  return out;
}

}  // namespace velk::standin
