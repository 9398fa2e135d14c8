// What the orvshell stand-in does for one job, chosen by the job itself.
//
// A job's configuration may carry an object "Standin" whose members select
// the stand-in's behaviour; the real simulator ignores unknown members, so
// the same job file runs on both. Member names match exactly first, then
// without regard to letter case; absent members keep the defaults below.
// Plain values, no shared state.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "common/error.h"

namespace velk::standin {

struct StandinBehaviour {
  int64_t RunSeconds = 3;          // length of the run, in whole seconds
  std::string FinishFile;          // the run ends early once this file exists
  int64_t ListenAfterSeconds = 0;  // delay before the status port opens
  bool FatalError = false;         // log the fatal marker, write no results, exit 1
  std::string FatalMessage = "stand-in fatal error requested by the job";
  bool NeverListen = false;          // never open a status port
  bool CrashWithoutResults = false;  // abort (SIGABRT) at the end, no results
  int64_t ResultBytes = 1000;        // exact size of finrep.csv
  bool ReportFds = true;             // write standin-fds.log at start
  bool TellDispatcher = true;        // POST <dispatcher>/standin/executing at start
  int64_t StatusDelayMillis = 0;     // each status reply waits this long (a busy simulator)
};

// The behaviour selected by `config` (the whole job configuration). A
// missing "Standin" object gives the defaults. EINVAL when "Standin" is not
// an object, a member has the wrong JSON type, or a number is negative.
Result<StandinBehaviour> ReadStandinBehaviour(const nlohmann::json& config);

}  // namespace velk::standin
