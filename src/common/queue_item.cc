#include "common/queue_item.h"

namespace velk {
namespace {

struct StateNames {
  std::string_view long_name;
  std::string_view short_code;
};

// Indexed by state code.
constexpr StateNames kStates[] = {
    {"Queued", "Qd"},   {"Booked", "Bk"},   {"Executing", "Ex"},
    {"Finished", "Fn"}, {"Archived", "Ar"}, {"Error", "Er"},
};

const StateNames* Find(int64_t state) {
  // Taken as unsigned, negative codes fall outside the table as well.
  const auto index = static_cast<uint64_t>(state);
  return index < std::size(kStates) ? &kStates[index] : nullptr;
}

}  // namespace

std::string_view getStateName(int64_t state) {
  const StateNames* names = Find(state);
  return names != nullptr ? names->long_name : "Unknown";
}

std::string_view StateShortCode(int64_t state) {
  const StateNames* names = Find(state);
  return names != nullptr ? names->short_code : std::string_view();
}

}  // namespace velk
