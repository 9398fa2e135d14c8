// A queue list reply ({"Status": ..., "Data": [items]}) read as it arrives:
// each item of Data is decoded and handed on as soon as its text is
// complete, so a listing of any length holds one item's text at a time.
//
// The wire codec's reading rules hold: member names match exactly, then
// without regard to case; unknown members are ignored; null leaves a member
// empty; a member of the wrong type fails with kind EINVAL naming its path
// ("json: member \"Data[3].SID\": want an integer, got string"). Empty or
// cut-off text fails with EndOfJsonInput (IsEndOfInput). Other syntax errors
// have kind EBADMSG: outside an item they name the byte of the reply, inside
// one they are the codec's error for that item, after "Data[<i>]: ". A reply
// that does not start as an object (null, a list, an HTML page) is kept
// whole, up to kMaxReplyBody, and decoded by the codec at the end.
//
// Where reading as it arrives differs from decoding the whole text: items
// before an error have already been handed on; the first member named Data
// (in any case) is the list, and later ones are ignored.
//
// Single-threaded: one reader per reply.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/queue_item.h"

namespace velk::vkc {

class QueueListReader {
 public:
  using ItemSink = std::function<void(const QueueItem& item)>;

  // `on_item` receives the items in reply order; it must outlive the reader.
  explicit QueueListReader(ItemSink on_item) : on_item_(std::move(on_item)) {}

  // The next piece of the reply, of any size. After an error the reader
  // stays failed and returns that error again.
  Error Feed(std::string_view chunk);
  // The end of the reply: the reply's own error, if any.
  Error Finish();

 private:
  // Finds where one JSON value ends in the chunks it arrives in. A number
  // or literal ends before the byte that ends it, a string or a container
  // after its closing byte. The value's bytes from earlier chunks are kept in
  // `carried`; a value that lies within one chunk is read in place.
  struct Capture {
    std::string carried;
    int depth = 0;
    bool started = false;
    bool in_string = false;
    bool escaped = false;
    bool scalar = false;
    bool done = false;
    void Reset();
    // How many bytes of `chunk` belong to the value; sets `done` at its end.
    size_t Scan(std::string_view chunk);
  };

  enum class Step {
    kStart,        // before the reply's first byte
    kWhole,        // not an object: kept whole for the codec
    kFirstKey,     // after "{": a member name or "}"
    kKey,          // after ",": a member name
    kInKey,        // inside a member name
    kColon,        // after a member name
    kValue,        // after ":"
    kInValue,      // inside a member's value (other than the list)
    kAfterMember,  // after a value: "," or "}"
    kFirstItem,    // after "[" of Data: an item or "]"
    kItem,         // after "," between items
    kInItem,       // inside an item
    kAfterItem,    // after an item: "," or "]"
    kDone,         // after the closing "}": only white space
  };

  Error Fail(Error err);
  Error SyntaxError(char c) const;
  Error StartValue(char c, Step inside);
  Error EndKey(std::string_view text);
  Error EndValue(std::string_view text);
  Error EndItem(std::string_view text);

  ItemSink on_item_;
  Step step_ = Step::kStart;
  Error failed_;
  size_t offset_ = 0;      // bytes of the reply before the current one
  size_t item_index_ = 0;  // index of the item being read
  bool data_seen_ = false;
  bool in_data_ = false;  // the current member is the list
  std::string key_;       // the current member's name, as sent (quoted)
  std::string whole_;     // the reply in kWhole
  QueueItem item_;        // the item decoded in place, reused
  Capture capture_;
};

}  // namespace velk::vkc
