// The queue item: one job as the dispatcher keeps it, and the job states.
//
// Both programs only read queue items, from the dispatcher's replies; they
// decode them with the wire codec: Decode<QueueItem>(text) for one item,
// Decode<std::vector<QueueItem>>(text) for a list, or as the Data member of a
// reply record. Times keep the zone offset their text carries.
//
// The state codes follow a job's life in order (0 Queued ... 4 Archived, then
// 5 Error); callers compare them by that order.
//
// Thread rules: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "common/rfc3339.h"
#include "common/wire.h"

namespace velk {

inline constexpr int64_t kStateQueued = 0;
inline constexpr int64_t kStateBooked = 1;
inline constexpr int64_t kStateExecuting = 2;
inline constexpr int64_t kStateFinished = 3;
inline constexpr int64_t kStateArchived = 4;
inline constexpr int64_t kStateError = 5;

// "Queued", "Booked", "Executing", "Finished", "Archived", "Error"; "Unknown"
// for every other value, negative ones included.
std::string_view getStateName(int64_t state);

// "Qd", "Bk", "Ex", "Fn", "Ar", "Er"; empty for every other value, so that a
// caller must decide for itself what to show then.
std::string_view StateShortCode(int64_t state);

// A time that may be absent. On the wire {"Time":<RFC 3339>,"Valid":<bool>};
// JSON null in its place reads as absent. When Valid is false, Time means
// nothing.
struct NullTime {
  velk::Time Time;
  bool Valid = false;

  static constexpr auto kWireFields =
      std::make_tuple(WireField{"Time", &NullTime::Time}, WireField{"Valid", &NullTime::Valid});
};

struct QueueItem {
  int64_t SID = 0;       // the job's simulation identifier
  std::string File;      // the job's configuration file name
  std::string Username;  // the user recorded with the job
  std::string Name;      // display name
  int64_t Priority = 0;
  std::string Description;
  std::string MachineID;  // the worker machine the job belongs to
  std::string URL;        // carried along; not read by either program
  int64_t State = 0;      // kStateQueued ... kStateError, or anything else
  NullTime DtEstimate;    // estimated completion, meaningful while executing
  NullTime DtCompleted;   // when the job ended
  NullTime DtResults;     // carried along; not read by either program
  velk::Time Created;
  velk::Time Modified;

  static constexpr auto kWireFields = std::make_tuple(
      WireField{"SID", &QueueItem::SID}, WireField{"File", &QueueItem::File},
      WireField{"Username", &QueueItem::Username}, WireField{"Name", &QueueItem::Name},
      WireField{"Priority", &QueueItem::Priority},
      WireField{"Description", &QueueItem::Description},
      WireField{"MachineID", &QueueItem::MachineID}, WireField{"URL", &QueueItem::URL},
      WireField{"State", &QueueItem::State}, WireField{"DtEstimate", &QueueItem::DtEstimate},
      WireField{"DtCompleted", &QueueItem::DtCompleted},
      WireField{"DtResults", &QueueItem::DtResults}, WireField{"Created", &QueueItem::Created},
      WireField{"Modified", &QueueItem::Modified});
};

}  // namespace velk
