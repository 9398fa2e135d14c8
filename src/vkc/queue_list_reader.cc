#include "vkc/queue_list_reader.h"

#include <fmt/format.h>

#include <cerrno>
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

void QueueListReader::Capture::Start(char first) {
  text.assign(1, first);
  depth = 0;
  escaped = false;
  done = false;
  in_string = first == '"';
  scalar = false;
  if (first == '{' || first == '[') {
    depth = 1;
  } else if (!in_string) {
    scalar = true;
  }
}

size_t QueueListReader::Capture::Take(std::string_view chunk) {
  size_t i = 0;
  for (; i < chunk.size() && !done; ++i) {
    const char c = chunk[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        done = depth == 0;
      }
    } else if (scalar) {
      if (c == ',' || c == '}' || c == ']' || isSpace(c)) {
        done = true;
        break;  // the byte that ends a number belongs to what follows
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      done = --depth == 0;
    }
  }
  text.append(chunk.substr(0, i));
  return i;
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
  capture_.Start(c);
  step_ = inside;
  return {};
}

Error QueueListReader::EndKey() {
  key_ = std::move(capture_.text);
  Result<std::string> name = Decode<std::string>(key_);
  if (!name) return name.error();
  in_data_ = !data_seen_ && wire_internal::EqualFoldAscii(*name, "Data");
  step_ = Step::kColon;
  return {};
}

// A member other than the list's items: checked by the codec on its own, so
// a wrong type reads as it would in the whole reply.
Error QueueListReader::EndValue() {
  step_ = Step::kAfterMember;
  if (in_data_) {
    data_seen_ = true;
    // Anything but a list (null included) fails or leaves the list empty.
    Result<QueueListResponse> alone = Decode<QueueListResponse>("{\"Data\":" + capture_.text + "}");
    return alone ? Error() : alone.error();
  }
  Result<QueueListResponse> alone =
      Decode<QueueListResponse>("{" + key_ + ":" + capture_.text + "}");
  return alone ? Error() : alone.error();
}

Error QueueListReader::EndItem() {
  step_ = Step::kAfterItem;
  const size_t index = item_index_++;
  Result<QueueItem> item = Decode<QueueItem>(capture_.text);
  if (item) {
    on_item_(*item);
    return {};
  }
  // The tree words the error; the path is the one the whole reply would give.
  Result<nlohmann::ordered_json> tree = ParseJson(capture_.text);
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
      const size_t n = capture_.Take(chunk.substr(i));
      i += n;
      offset_ += n;
      if (capture_.text.size() > kMaxReplyBody) return Fail(tooLarge());
      if (!capture_.done) continue;
      Error err = step_ == Step::kInKey     ? EndKey()
                  : step_ == Step::kInValue ? EndValue()
                                            : EndItem();
      if (!err.ok()) return Fail(err);
      continue;
    }
    const char c = chunk[i];
    if (isSpace(c)) {
      ++i;
      ++offset_;
      continue;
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
          capture_.Start(c);
          step_ = Step::kInKey;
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
