// One job as the dispatcher stand-in keeps it, and its JSON form.
//
// The record and its member names are those the peers decode: members in
// this order, times as RFC 3339 text, a nullable time as
// {"Time":...,"Valid":...}. Plain values; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "dispatcher/times.h"
#include "dispatcher/wire_fields.h"

namespace velk::standin {

// Job states in the order of a job's life.
enum JobState : int64_t {
  kQueued = 0,
  kBooked = 1,
  kExecuting = 2,
  kFinished = 3,
  kArchived = 4,
  kError = 5,
};

// "Queued" ... "Error"; "Unknown" for any other value.
std::string_view StateName(int64_t state);

struct NullTime {
  std::string Time{kZeroTime};
  bool Valid = false;
};

// Field names are the wire names on purpose: they are the JSON members.
struct QueueItem {
  int64_t SID = 0;
  std::string File;
  std::string Username;
  std::string Name;
  int64_t Priority = 0;
  std::string Description;
  std::string MachineID;
  std::string URL;
  int64_t State = kQueued;
  NullTime DtEstimate;
  NullTime DtCompleted;
  NullTime DtResults;
  std::string Created{kZeroTime};
  std::string Modified{kZeroTime};
};

Json NullTimeJson(const NullTime& t);
Json QueueItemJson(const QueueItem& item);

// Decodes the JSON form leniently (see wire_fields.h). A nullable time given
// as JSON null is absent. Fails with EINVAL on a member of the wrong type or a
// time that is not RFC 3339 text.
Result<QueueItem> QueueItemFromJson(const Json& value);

}  // namespace velk::standin
