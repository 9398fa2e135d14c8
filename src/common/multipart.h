// Streaming reader of multipart bodies (RFC 2046, as used by multipart/form-data,
// RFC 7578), for dispatcher replies that carry a job's file.
//
// The reader is fed the body in chunks of any size, as it arrives, and calls
// back for each part: once at its start with its headers, then with its body
// bytes in pieces, then once at its end. A caller can so stream a large part
// straight into a file: the reader holds only a short tail of unread input
// (at most one delimiter line) plus one part's header block (at most 64 KiB),
// whatever the size of the parts.
//
// A damaged body is an error of kind EBADMSG, never a short part: a part's
// end callback runs only once its closing delimiter has been seen, and
// Finish() fails when the body ended before the close delimiter.
//
// Thread rules: a reader is used by one thread; there is no shared state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace velk {

// The boundary named by a Content-Type value: all the text after the first
// "boundary=", with one pair of surrounding double quotes removed (quotes
// can never be part of a boundary, so a quoted form means the same
// boundary). Nothing when the value has no "boundary=".
// "multipart/form-data; boundary=abc" -> "abc".
std::optional<std::string> BoundaryFromContentType(std::string_view content_type);

// The header block of one part.
struct PartHeaders {
  // Header fields in the order they came, names as sent.
  std::vector<std::pair<std::string, std::string>> fields;
  // From Content-Disposition: the type in lower case ("form-data",
  // "attachment"; RFC 2183 types are case-insensitive), and the name and
  // filename parameters (quoted-string or token). The type is empty when the
  // part has no Content-Disposition or it cannot be parsed.
  std::string disposition_type;
  std::optional<std::string> name;
  std::optional<std::string> filename;

  // The first value of header `field` (case-insensitive), if present.
  std::optional<std::string> Get(std::string_view field) const;
  // The part's form name: its name parameter when the disposition type is
  // "form-data", otherwise nothing. Parts without a form name are skipped by
  // form readers, whatever their name parameter says.
  std::optional<std::string> FormName() const;
};

class MultipartReader {
 public:
  // The callbacks; each may be empty. An Error returned by one stops the
  // reader: Feed() returns it, and later calls return it again.
  struct Handler {
    std::function<Error(const PartHeaders& headers)> on_part_begin;
    std::function<Error(std::string_view data)> on_part_data;
    std::function<Error()> on_part_end;
  };

  MultipartReader(std::string boundary, Handler handler);

  // Reads the next piece of the body. Errors: EBADMSG for a malformed or
  // oversized header block, EINVAL for an empty boundary, or a callback's
  // own error unchanged.
  Error Feed(std::string_view data);
  // Declares the end of the body. Errors (EBADMSG) when it ended before the
  // close delimiter: "multipart: missing boundary" when no delimiter line
  // came at all, otherwise a text naming where the body was cut off.
  Error Finish();

  // The number of parts whose end was seen.
  int parts_done() const { return parts_done_; }
  // Input held back between Feed() calls; bounded as the file comment says.
  size_t buffered_bytes() const { return buf_.size(); }

 private:
  enum class State { kPreamble, kHeaders, kBody, kEpilogue, kFailed };

  Error Process();
  // One step of the state of that name, reading buf_ from *off and moving
  // *off past what it consumed; kNeedMore when the input ends before the
  // step can be taken. A failure goes to *err (the handler's included).
  enum class Step { kGoOn, kNeedMore };
  Step ReadPreamble(size_t* off);
  Step ReadHeaders(size_t* off, Error* err);
  Step ReadBody(size_t* off, Error* err);
  Error Fail(Error err);
  // Classifies the text after "--boundary" at `pos` in the buffer.
  enum class LineEnd { kNeedMore, kPart, kClose, kNotDelimiter };
  LineEnd ClassifyDelimiter(size_t pos, size_t* next) const;
  Error ParseHeaders(std::string_view block, PartHeaders* out) const;

  std::string dash_boundary_;  // "--" boundary
  std::string delimiter_;      // CRLF "--" boundary
  Handler handler_;
  State state_ = State::kPreamble;
  bool at_start_ = true;  // no input consumed yet: a delimiter may open the body without CRLF
  std::string buf_;       // unread input
  Error error_;
  int parts_done_ = 0;
};

}  // namespace velk
