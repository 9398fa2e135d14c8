#include "vkc/queue_list_reader.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/http_helpers.h"
#include "common/json5.h"
#include "common/protocol.h"
#include "common/wire.h"

namespace velk::vkc {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Error tooLarge() {
  return Error(EMSGSIZE, fmt::format("reply larger than {} MiB", kMaxReplyBody >> 20));
}

}  // namespace

void QueueListReader::Capture::Reset() {
  carried.clear();
  depth = 0;
  started = in_string = escaped = scalar = done = false;
}

size_t QueueListReader::Capture::Scan(std::string_view chunk) {
  const char* const begin = chunk.data();
  const char* const end = begin + chunk.size();
  const char* p = begin;
  if (!started && p < end) {
    started = true;
    const char first = *p++;
    if (first == '"') {
      in_string = true;
    } else if (first == '{' || first == '[') {
      depth = 1;
    } else {
      scalar = true;
    }
  }
  while (p < end && !done) {
    if (in_string) {
      if (escaped) {
        escaped = false;
        ++p;
        continue;
      }
      // Texts are most of a reply: a quote not preceded by a backslash
      // closes the text wherever escapes stand before it. Otherwise the
      // bytes are walked one by one.
      const char* quote =
          static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
      if (quote != nullptr && (quote == p || quote[-1] != '\\')) {
        p = quote + 1;
        in_string = false;
        done = depth == 0;
        continue;
      }
      while (p < end && *p != '"' && *p != '\\') ++p;
      if (p == end) break;
      if (*p++ == '\\') {
        escaped = true;
        continue;
      }
      in_string = false;
      done = depth == 0;
      continue;
    }
    const char c = *p;
    if (scalar) {
      if (c == ',' || c == '}' || c == ']' || isSpace(c)) {
        done = true;  // the byte that ends a number belongs to what follows
        break;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      done = --depth == 0;
    }
    ++p;
  }
  return static_cast<size_t>(p - begin);
}

Error QueueListReader::Fail(Error err) {
  failed_ = err;
  return err;
}

Error QueueListReader::SyntaxError(char c) const {
  return Error(EBADMSG, fmt::format("invalid JSON: unexpected '{}' at byte {} of the reply", c,
                                    offset_ + 1));
}

Error QueueListReader::StartValue(char c, Step inside) {
  if (c == ',' || c == ':' || c == '}' || c == ']') return SyntaxError(c);
  capture_.Reset();
  step_ = inside;
  return {};
}

Error QueueListReader::EndKey(std::string_view text) {
  key_.assign(text);
  Result<std::string> name = Decode<std::string>(key_);
  if (!name) return name.error();
  in_data_ = !data_seen_ && wire_internal::EqualFoldAscii(*name, "Data");
  step_ = Step::kColon;
  return {};
}

// A member other than the list's items: checked by the codec on its own, so
// a wrong type reads as it would in the whole reply.
Error QueueListReader::EndValue(std::string_view text) {
  step_ = Step::kAfterMember;
  if (in_data_) {
    data_seen_ = true;
    // Anything but a list (null included) fails or leaves the list empty.
    Result<QueueListResponse> alone =
        Decode<QueueListResponse>("{\"Data\":" + std::string(text) + "}");
    return alone ? Error() : alone.error();
  }
  Result<QueueListResponse> alone =
      Decode<QueueListResponse>("{" + key_ + ":" + std::string(text) + "}");
  return alone ? Error() : alone.error();
}

Error QueueListReader::EndItem(std::string_view text) {
  step_ = Step::kAfterItem;
  const size_t index = item_index_++;
  Result<QueueItem> item = Decode<QueueItem>(text);
  if (item) {
    on_item_(*item);
    return {};
  }
  // The tree words the error; the path is the one the whole reply would give.
  Result<nlohmann::ordered_json> tree = ParseJson(text);
  if (!tree) return tree.error().Wrap(fmt::format("Data[{}]", index));
  QueueItem read;
  wire_internal::Failure failure;
  if (wire_internal::Read(*tree, read, failure)) {
    on_item_(read);
    return {};
  }
  wire_internal::PrependPath(failure, fmt::format("[{}]", index));
  wire_internal::PrependPath(failure, "Data");
  return wire_internal::ToError(failure);
}

Error QueueListReader::Feed(std::string_view chunk) {
  if (!failed_.ok()) return failed_;
  size_t i = 0;
  while (i < chunk.size()) {
    if (step_ == Step::kWhole) {
      if (whole_.size() + chunk.size() - i > kMaxReplyBody) return Fail(tooLarge());
      whole_.append(chunk.substr(i));
      break;
    }
    if (step_ == Step::kInKey || step_ == Step::kInValue || step_ == Step::kInItem) {
      const std::string_view piece = chunk.substr(i, capture_.Scan(chunk.substr(i)));
      i += piece.size();
      offset_ += piece.size();
      if (!capture_.done || !capture_.carried.empty()) {
        if (capture_.carried.size() + piece.size() > kMaxReplyBody) return Fail(tooLarge());
        capture_.carried.append(piece);
      }
      if (!capture_.done) continue;
      // A value within this chunk is read where it lies.
      const std::string_view text = capture_.carried.empty() ? piece : capture_.carried;
      Error err = step_ == Step::kInKey     ? EndKey(text)
                  : step_ == Step::kInValue ? EndValue(text)
                                            : EndItem(text);
      if (!err.ok()) return Fail(err);
      continue;
    }
    const char c = chunk[i];
    if (isSpace(c)) {
      ++i;
      ++offset_;
      continue;
    }
    if ((step_ == Step::kFirstItem || step_ == Step::kItem) && c == '{') {
      // An item that lies whole in this chunk, most of them, is decoded
      // where it lies, without looking for its end first. Any other (cut
      // by the chunk's end, or one the codec's tree must decide) is
      // captured and decoded below. The record is reused: assigned a fresh
      // one, its texts keep their storage from item to item.
      static const QueueItem kFresh;
      item_ = kFresh;
      size_t used = 0;
      if (wire_internal::DecodeDirectObject(chunk.substr(i), item_, used)) {
        ++item_index_;
        step_ = Step::kAfterItem;
        i += used;
        offset_ += used;
        on_item_(item_);
        continue;
      }
    }
    Error err;
    switch (step_) {
      case Step::kStart:
        if (c != '{') {
          step_ = Step::kWhole;
          continue;  // the codec reads this reply from its first byte
        }
        step_ = Step::kFirstKey;
        break;
      case Step::kFirstKey:
      case Step::kKey:
        if (c == '}' && step_ == Step::kFirstKey) {
          step_ = Step::kDone;
        } else if (c == '"') {
          capture_.Reset();
          step_ = Step::kInKey;
          continue;  // the quote is the name's first byte
        } else {
          err = SyntaxError(c);
        }
        break;
      case Step::kColon:
        if (c == ':') {
          step_ = Step::kValue;
        } else {
          err = SyntaxError(c);
        }
        break;
      case Step::kValue:
        if (in_data_ && c == '[') {
          data_seen_ = true;
          step_ = Step::kFirstItem;
        } else {
          err = StartValue(c, Step::kInValue);
        }
        break;
      case Step::kAfterMember:
        if (c == ',') {
          step_ = Step::kKey;
        } else if (c == '}') {
          step_ = Step::kDone;
        } else {
          err = SyntaxError(c);
        }
        break;
      case Step::kFirstItem:
        if (c == ']') {
          step_ = Step::kAfterMember;
        } else {
          err = StartValue(c, Step::kInItem);
        }
        break;
      case Step::kItem:
        err = StartValue(c, Step::kInItem);
        break;
      case Step::kAfterItem:
        if (c == ',') {
          step_ = Step::kItem;
        } else if (c == ']') {
          step_ = Step::kAfterMember;
        } else {
          err = SyntaxError(c);
        }
        break;
      case Step::kDone:
        err = SyntaxError(c);
        break;
      case Step::kWhole:
      case Step::kInKey:
      case Step::kInValue:
      case Step::kInItem:
        break;  // handled above
    }
    if (!err.ok()) return Fail(err);
    // A value starts with this byte: it is scanned as part of the value.
    if (step_ == Step::kInValue || step_ == Step::kInItem) continue;
    ++i;
    ++offset_;
  }
  return {};
}

Error QueueListReader::Finish() {
  if (!failed_.ok()) return failed_;
  if (step_ == Step::kWhole) {
    Result<QueueListResponse> reply = Decode<QueueListResponse>(whole_);
    if (!reply) return Fail(reply.error());
    for (const QueueItem& item : reply->Data) on_item_(item);
    return {};
  }
  if (step_ != Step::kDone) return Fail(EndOfJsonInput());
  return {};
}

}  // namespace velk::vkc
