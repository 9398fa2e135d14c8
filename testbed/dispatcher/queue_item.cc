/*
 * Names job states and converts a QueueItem to and from its JSON object. Encoding writes every
 * member, with each of the three nullable times as a {Time, Valid} object. Decoding runs a lenient
 * reader for each member, checks that time text is RFC 3339, and reports the first member that
 * fails, wrapped with "queue item".
 */
#include "dispatcher/queue_item.h"

#include <fmt/format.h>

namespace velk::standin {

std::string_view StateName(int64_t state) {
  // Indexed by the state's value, so the order must match JobState's 0 to 5.
  static constexpr std::string_view kNames[] = {"Queued",   "Booked",   "Executing",
                                                "Finished", "Archived", "Error"};
  // Negative values or values above kError are rejected here, which keeps the index inside kNames.
  if (state < 0 || state > kError) return "Unknown";
  return kNames[state];
}

Json NullTimeJson(const NullTime& t) {
  Json j = Json::object();
  j["Time"] = t.Time;
  j["Valid"] = t.Valid;
  return j;
}

Json QueueItemJson(const QueueItem& item) {
  Json j = Json::object();
  j["SID"] = item.SID;
  j["File"] = item.File;
  j["Username"] = item.Username;
  j["Name"] = item.Name;
  j["Priority"] = item.Priority;
  j["Description"] = item.Description;
  j["MachineID"] = item.MachineID;
  j["URL"] = item.URL;
  j["State"] = item.State;
  j["DtEstimate"] = NullTimeJson(item.DtEstimate);
  j["DtCompleted"] = NullTimeJson(item.DtCompleted);
  j["DtResults"] = NullTimeJson(item.DtResults);
  j["Created"] = item.Created;
  j["Modified"] = item.Modified;
  return j;
}

namespace {

// Empty text leaves *out unchanged, so the member keeps its default; *out is written only when the
// text passes the RFC 3339 check.
Error ReadTime(const Json& object, std::string_view name, std::string* out) {
  std::string text;
  if (Error err = ReadString(object, name, &text); !err.ok()) return err;
  if (text.empty()) return {};
  if (!IsRfc3339(text)) {
    return Error(EINVAL, fmt::format("member \"{}\": \"{}\" is not an RFC 3339 time", name, text));
  }
  *out = text;
  return {};
}

// Absent or JSON null leaves the NullTime at its default; errors inside it are wrapped with the
// outer member name, such as "DtEstimate".
Error ReadNullTime(const Json& object, std::string_view name, NullTime* out) {
  const Json* v = FindMember(object, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return Error(EINVAL, fmt::format("member \"{}\": want an object", name));
  if (Error err = ReadTime(*v, "Time", &out->Time); !err.ok()) return err.Wrap(name);
  if (Error err = ReadBool(*v, "Valid", &out->Valid); !err.ok()) return err.Wrap(name);
  return {};
}

}  // namespace

Result<QueueItem> QueueItemFromJson(const Json& value) {
  if (!value.is_object()) return Error(EINVAL, "queue item: want an object");
  QueueItem item;
  // Every reader runs before any result is checked; the loop below then returns the first failure
  // in member order, and the partly filled item is dropped.
  Error errs[] = {
      ReadInt64(value, "SID", &item.SID),
      ReadString(value, "File", &item.File),
      ReadString(value, "Username", &item.Username),
      ReadString(value, "Name", &item.Name),
      ReadInt64(value, "Priority", &item.Priority),
      ReadString(value, "Description", &item.Description),
      ReadString(value, "MachineID", &item.MachineID),
      ReadString(value, "URL", &item.URL),
      ReadInt64(value, "State", &item.State),
      ReadNullTime(value, "DtEstimate", &item.DtEstimate),
      ReadNullTime(value, "DtCompleted", &item.DtCompleted),
      ReadNullTime(value, "DtResults", &item.DtResults),
      ReadTime(value, "Created", &item.Created),
      ReadTime(value, "Modified", &item.Modified),
  };
  for (const Error& err : errs) {
    if (!err.ok()) return err.Wrap("queue item");
  }
  return item;
}

}  // namespace velk::standin
