/*
 * Turns the optional Standin object of a job configuration into a StandinBehaviour. It starts from
 * the struct's defaults and overwrites each member that is present. Three readers each check one
 * JSON type and return an EINVAL Error that names the member.
 */
#include "testbed/orvix/standin_behaviour.h"

#include "testbed/orvix/json5_lite.h"

namespace velk::standin {
namespace {

Error WrongType(std::string_view name, std::string_view want) {
  return Error(EINVAL,
               "read Standin: member " + std::string(name) + " must be " + std::string(want));
}

// An absent member leaves out untouched and succeeds; a present one must be an integer of 0 or
// more, so 2.5, -1 or "3" are rejected.
Error ReadCount(const nlohmann::json& object, std::string_view name, int64_t& out) {
  const nlohmann::json* v = FindMember(object, name);
  if (v == nullptr) return {};
  if (!v->is_number_integer() || v->get<int64_t>() < 0) {
    return WrongType(name, "a whole number of 0 or more");
  }
  out = v->get<int64_t>();
  return {};
}

Error ReadFlag(const nlohmann::json& object, std::string_view name, bool& out) {
  const nlohmann::json* v = FindMember(object, name);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return WrongType(name, "true or false");
  out = v->get<bool>();
  return {};
}

Error ReadText(const nlohmann::json& object, std::string_view name, std::string& out) {
  const nlohmann::json* v = FindMember(object, name);
  if (v == nullptr) return {};
  if (!v->is_string()) return WrongType(name, "a string");
  out = v->get<std::string>();
  return {};
}

}  // namespace

Result<StandinBehaviour> ReadStandinBehaviour(const nlohmann::json& config) {
  StandinBehaviour b;
  const nlohmann::json* s = FindMember(config, "Standin");
  // Without a Standin object the defaults come back unchanged.
  if (s == nullptr) return b;
  if (!s->is_object()) return Error(EINVAL, "read Standin: not an object");
  // All readers run while the list is built, before the loop; the first failing member in this
  // order is the one reported, and b is then dropped.
  for (Error err :
       {ReadCount(*s, "RunSeconds", b.RunSeconds), ReadText(*s, "FinishFile", b.FinishFile),
        ReadCount(*s, "ListenAfterSeconds", b.ListenAfterSeconds),
        ReadFlag(*s, "FatalError", b.FatalError), ReadText(*s, "FatalMessage", b.FatalMessage),
        ReadFlag(*s, "NeverListen", b.NeverListen),
        ReadFlag(*s, "CrashWithoutResults", b.CrashWithoutResults),
        ReadCount(*s, "ResultBytes", b.ResultBytes), ReadFlag(*s, "ReportFds", b.ReportFds),
        ReadFlag(*s, "TellDispatcher", b.TellDispatcher),
        ReadCount(*s, "StatusDelayMillis", b.StatusDelayMillis)}) {
    if (!err.ok()) return err;
  }
  return b;
}

}  // namespace velk::standin
