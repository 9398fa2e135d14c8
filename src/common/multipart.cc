/*
 * Splits a multipart body into parts as chunks arrive. Feed() appends to buf_, and Process() runs
 * one step of the current state (preamble, headers, body) after another on a shared offset until a
 * step needs more input, then erases what was consumed. Delimiters are found by searching for CRLF
 * "--boundary" and classified by what follows them. Any error moves the reader to kFailed, where
 * every later call returns it.
 */
#include "common/multipart.h"

#include <cctype>

namespace velk {
namespace {

// Bounds one part's header block, checked while waiting for its blank line and again once it is
// found.
constexpr size_t kMaxHeaderBlock = 64 * 1024;
// Transport padding (blanks after a delimiter) beyond this is not taken for
// padding, which keeps the unread tail short.
constexpr size_t kMaxPadding = 1024;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// False for control bytes, space, DEL, bytes above 0x7f and the separators listed; applied to the
// disposition type, unquoted values and field names.
bool IsTokenChar(char c) {
  if (static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Parses a Content-Disposition value (RFC 2183 / RFC 7578). Returns false when
// it is malformed; a duplicated parameter counts as malformed, since either
// value could be the one the sender meant.
bool ParseDisposition(std::string_view v, PartHeaders* out) {
  size_t semi = v.find(';');
  std::string_view type = Trim(v.substr(0, semi));
  if (type.empty()) return false;
  for (char c : type) {
    if (!IsTokenChar(c)) return false;
  }
  std::optional<std::string> name, filename;
  size_t i = semi == std::string_view::npos ? v.size() : semi + 1;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ';')) ++i;
    if (i == v.size()) break;
    size_t eq = v.find('=', i);
    if (eq == std::string_view::npos) return false;
    std::string key = Lower(Trim(v.substr(i, eq - i)));
    if (key.empty()) return false;
    i = eq + 1;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    std::string value;
    // A quoted value ends at the first unescaped quote, and a backslash takes the next byte
    // literally, so name="a\"b" yields a"b; an unclosed quote fails.
    if (i < v.size() && v[i] == '"') {
      ++i;
      bool closed = false;
      while (i < v.size()) {
        char c = v[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < v.size()) c = v[i++];
        value += c;
      }
      if (!closed) return false;
    } else {
      size_t start = i;
      while (i < v.size() && IsTokenChar(v[i])) ++i;
      if (i == start) return false;
      value = std::string(v.substr(start, i - start));
    }
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    // After the value only blanks may come before the next ';' or the end, so name=a b fails.
    if (i < v.size() && v[i] != ';') return false;
    // Only name and filename are kept; other parameters are checked for syntax and dropped, and a
    // second name or filename rejects the whole value.
    std::optional<std::string>* slot = key == "name"       ? &name
                                       : key == "filename" ? &filename
                                                           : nullptr;
    if (slot != nullptr) {
      if (slot->has_value()) return false;
      *slot = std::move(value);
    }
  }
  out->disposition_type = Lower(type);
  out->name = std::move(name);
  out->filename = std::move(filename);
  return true;
}

Error Malformed(std::string text) { return Error(EBADMSG, "multipart: " + std::move(text)); }

}  // namespace

std::optional<std::string> BoundaryFromContentType(std::string_view content_type) {
  constexpr std::string_view kKey = "boundary=";
  size_t pos = content_type.find(kKey);
  if (pos == std::string_view::npos) return std::nullopt;
  std::string_view b = content_type.substr(pos + kKey.size());
  // Quotes are removed only when both the first and last characters are quotes; a lone leading
  // quote stays in the boundary.
  if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
  return std::string(b);
}

std::optional<std::string> PartHeaders::Get(std::string_view field) const {
  std::string want = Lower(field);
  for (const auto& [k, v] : fields) {
    if (Lower(k) == want) return v;
  }
  return std::nullopt;
}

std::optional<std::string> PartHeaders::FormName() const {
  if (disposition_type != "form-data") return std::nullopt;
  return name;
}

// delimiter_ is what ends a part's data: the CRLF before "--boundary" belongs to the delimiter,
// not to the data.
MultipartReader::MultipartReader(std::string boundary, Handler handler)
    : dash_boundary_("--" + boundary),
      delimiter_("\r\n" + dash_boundary_),
      handler_(std::move(handler)) {
  if (boundary.empty()) {
    state_ = State::kFailed;
    error_ = Error(EINVAL, "multipart: empty boundary");
  }
}

Error MultipartReader::Fail(Error err) {
  state_ = State::kFailed;
  error_ = err;
  buf_.clear();
  return err;
}

Error MultipartReader::Feed(std::string_view data) {
  if (state_ == State::kFailed) return error_;
  if (state_ == State::kEpilogue) return {};
  buf_.append(data);
  return Process();
}

// Only kEpilogue finishes cleanly; parts_done_ + 1 names the part being read, counting from 1.
Error MultipartReader::Finish() {
  if (state_ == State::kFailed) return error_;
  switch (state_) {
    case State::kEpilogue:
      return {};
    case State::kPreamble:
      return Fail(Malformed("missing boundary"));
    case State::kHeaders:
      return Fail(
          Malformed("body ended inside the header of part " + std::to_string(parts_done_ + 1)));
    default:
      return Fail(Malformed("body ended inside part " + std::to_string(parts_done_ + 1) +
                            ", before its closing delimiter"));
  }
}

// pos is just past "--boundary". A "--" there closes the body; otherwise up to kMaxPadding blanks
// and then CRLF make a part delimiter, with *next just past the LF. For boundary abc, "--abc \r\n"
// is kPart and "--abcd" is kNotDelimiter. A lone '-' or blanks at the buffer's end need more
// input.
MultipartReader::LineEnd MultipartReader::ClassifyDelimiter(size_t pos, size_t* next) const {
  size_t n = buf_.size();
  if (pos < n && buf_[pos] == '-') {
    if (pos + 1 == n) return LineEnd::kNeedMore;
    if (buf_[pos + 1] == '-') {
      *next = pos + 2;
      return LineEnd::kClose;
    }
  }
  size_t j = pos;
  while (j < n && j - pos <= kMaxPadding && (buf_[j] == ' ' || buf_[j] == '\t')) ++j;
  if (j - pos > kMaxPadding) return LineEnd::kNotDelimiter;
  if (j == n) return LineEnd::kNeedMore;
  if (buf_[j] != '\r') return LineEnd::kNotDelimiter;
  if (j + 1 == n) return LineEnd::kNeedMore;
  if (buf_[j + 1] != '\n') return LineEnd::kNotDelimiter;
  *next = j + 2;
  return LineEnd::kPart;
}

Error MultipartReader::Process() {
  size_t off = 0;  // consumed prefix of buf_
  Error err;
  Step step = Step::kGoOn;
  while (err.ok() && step == Step::kGoOn && state_ != State::kEpilogue) {
    switch (state_) {
      case State::kPreamble:
        step = ReadPreamble(&off);
        break;
      case State::kHeaders:
        step = ReadHeaders(&off, &err);
        break;
      default:
        step = ReadBody(&off, &err);
        break;
    }
  }
  if (!err.ok()) return Fail(err);
  // Once the close delimiter is seen, whatever follows is epilogue and dropped; otherwise only the
  // unread tail is kept for the next Feed().
  if (state_ == State::kEpilogue) {
    buf_.clear();
  } else {
    buf_.erase(0, off);
  }
  return {};
}

MultipartReader::Step MultipartReader::ReadPreamble(size_t* off) {
  std::string_view rest = std::string_view(buf_).substr(*off);
  // The first delimiter opens the body ("--boundary" at offset 0) or
  // follows the preamble's CRLF.
  size_t after;
  if (at_start_) {
    // A buffer that is still a prefix of "--boundary" might become it, so the decision waits; for
    // boundary abc, "--a" needs more and "-x" does not.
    if (rest.size() < dash_boundary_.size() &&
        std::string_view(dash_boundary_).substr(0, rest.size()) == rest) {
      return Step::kNeedMore;  // too short to tell yet
    }
    if (rest.substr(0, dash_boundary_.size()) != dash_boundary_) {
      at_start_ = false;
      return Step::kGoOn;
    }
    after = *off + dash_boundary_.size();
  } else {
    size_t found = rest.find(delimiter_);
    if (found == std::string_view::npos) {
      // With no match, all but the last delimiter_.size() - 1 bytes are skipped as preamble, since
      // those could begin a delimiter split across chunks; for "\r\n--abc" (7 bytes), 6 bytes
      // stay.
      if (rest.size() >= delimiter_.size()) *off = buf_.size() - (delimiter_.size() - 1);
      return Step::kNeedMore;
    }
    *off += found;
    after = *off + delimiter_.size();
  }
  size_t next = 0;
  LineEnd end = ClassifyDelimiter(after, &next);
  if (end == LineEnd::kNeedMore) return Step::kNeedMore;
  // This is a false match. At the start, the search falls back to CRLF delimiters; later, it steps
  // one byte past the match so the next search moves on.
  if (end == LineEnd::kNotDelimiter) {
    if (at_start_) {
      at_start_ = false;
    } else {
      *off += 1;
    }
    return Step::kGoOn;
  }
  at_start_ = false;
  *off = next;
  state_ = end == LineEnd::kClose ? State::kEpilogue : State::kHeaders;
  return Step::kGoOn;
}

MultipartReader::Step MultipartReader::ReadHeaders(size_t* off, Error* err) {
  std::string_view rest = std::string_view(buf_).substr(*off);
  size_t end;
  size_t block_len;
  // A CRLF right after the delimiter line is an empty header block: the part has no headers.
  if (rest.substr(0, 2) == "\r\n") {
    end = 2;
    block_len = 0;
  } else {
    size_t found = rest.find("\r\n\r\n");
    // Without the blank line yet, the whole buffered rest counts against the limit, so a header
    // that never ends fails instead of growing buf_.
    if (found == std::string_view::npos) {
      if (rest.size() > kMaxHeaderBlock) {
        *err = Malformed("header of part " + std::to_string(parts_done_ + 1) + " exceeds 64 KiB");
      }
      return Step::kNeedMore;
    }
    end = found + 4;
    // block_len keeps the last header line's CRLF so ParseHeaders sees only whole lines; for
    // "Content-Type: x\r\n\r\n", found is 15, block_len 17 and end 19.
    block_len = found + 2;
  }
  if (block_len > kMaxHeaderBlock) {
    *err = Malformed("header of part " + std::to_string(parts_done_ + 1) + " exceeds 64 KiB");
    return Step::kNeedMore;
  }
  PartHeaders headers;
  *err = ParseHeaders(rest.substr(0, block_len), &headers);
  if (!err->ok()) return Step::kNeedMore;
  *off += end;
  state_ = State::kBody;
  if (handler_.on_part_begin) *err = handler_.on_part_begin(headers);
  return Step::kGoOn;
}

MultipartReader::Step MultipartReader::ReadBody(size_t* off, Error* err) {
  std::string_view rest = std::string_view(buf_).substr(*off);
  size_t found = rest.find(delimiter_);
  size_t data_len = found;
  if (found == std::string_view::npos) {
    // Hold back what could be the start of a delimiter.
    data_len = rest.size() >= delimiter_.size() ? rest.size() - (delimiter_.size() - 1) : 0;
  }
  // Data is handed over before the delimiter is classified; if more input is needed, the next call
  // finds the delimiter at offset 0 and emits nothing.
  if (data_len > 0 && handler_.on_part_data) *err = handler_.on_part_data(rest.substr(0, data_len));
  *off += data_len;
  if (!err->ok() || found == std::string_view::npos) return Step::kNeedMore;
  size_t next = 0;
  LineEnd end = ClassifyDelimiter(*off + delimiter_.size(), &next);
  if (end == LineEnd::kNeedMore) return Step::kNeedMore;
  // Not a delimiter after all: only its first byte, the CR, goes out as data, and the search
  // restarts after it, so a real delimiter later in the rest is still found.
  if (end == LineEnd::kNotDelimiter) {
    // Looked like a delimiter but is part of the data.
    if (handler_.on_part_data) *err = handler_.on_part_data(std::string_view(buf_).substr(*off, 1));
    *off += 1;
    return Step::kGoOn;
  }
  *off = next;
  ++parts_done_;
  state_ = end == LineEnd::kClose ? State::kEpilogue : State::kHeaders;
  if (handler_.on_part_end) *err = handler_.on_part_end();
  return Step::kGoOn;
}

Error MultipartReader::ParseHeaders(std::string_view block, PartHeaders* out) const {
  // `block` holds whole lines, each ending in CRLF.
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol + 2);
    // A continuation line is appended to the previous field's value after one space, with its own
    // blanks trimmed.
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      // A folded line continues the previous field.
      if (out->fields.empty()) return Malformed("part header starts with a continuation line");
      out->fields.back().second += ' ';
      out->fields.back().second += Trim(line);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Malformed("malformed part header line");
    }
    for (char c : line.substr(0, colon)) {
      if (!IsTokenChar(c)) return Malformed("malformed part header line");
    }
    out->fields.emplace_back(std::string(line.substr(0, colon)),
                             std::string(Trim(line.substr(colon + 1))));
  }
  // Get returns the first Content-Disposition; one that cannot be parsed leaves the type empty and
  // name unset rather than failing the part.
  if (auto disposition = out->Get("Content-Disposition")) {
    PartHeaders parsed;
    if (ParseDisposition(*disposition, &parsed)) {
      out->disposition_type = std::move(parsed.disposition_type);
      out->name = std::move(parsed.name);
      out->filename = std::move(parsed.filename);
    }
  }
  return {};
}

}  // namespace velk
