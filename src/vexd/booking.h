// One booking attempt: ask the dispatcher for a job (Book) or for a job it
// already gave this machine (Rebook), lay the job out in its simulation
// directory and start the simulator on it.
//
// The multipart reply is parsed as it arrives: the job's file is written to
// disk part by part and never held in memory whole. With settings.HTTPHdrsDbg set
// the whole reply body is still dumped to the log, row by row as it streams.
//
// Thread rules: runs on the calling task (the booking loop or the start-up
// recovery, so attempts never overlap); reads state.Paused, settings.HTTPHdrsDbg
// and settings.cfg and takes no lock itself.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "vexd/settings.h"
#include "vexd/state.h"

namespace velk::vexd {

// `bkcmd` is "Book" (sid 0) or "Rebook" (the SID to book again). Returns ok
// when a job was started, when the dispatcher had nothing to give, or when
// the reply was an answer that is only logged. Otherwise an error starting
// "bookAndRunSimulation: " (">>>> bookAndRunSimulation: " for an undecodable
// JSON answer), the reply body's read error itself, or startSimulator's
// error.
//
// A job received but not started keeps its slot (a run-list entry without
// a process) until the next start when this machine was at fault (a full
// disk, say); a package that can never run (an entry that would land
// outside its folder, a damaged archive, no ".json5" file) ends the job at
// once with SimulationError carrying the error's text, and holds no slot.
// A job whose simulator may still run here (run list, live launcher, a
// simulator answering for it, or, with the launcher unknown, a status probe
// that ran out of time) is never laid out again. The request connects
// within 10 s and is abandoned only when no bytes move for 5 minutes.
Error bookAndRunSimulation(const DaemonSettings& settings, DaemonState& state,
                           const std::string& bkcmd, int64_t sid);

// Deletes the job at the dispatcher (deleteJob) and removes `dir` with
// everything in it. Failures are logged.
void purgeJob(const DaemonSettings& settings, DaemonState& state, int64_t sid,
              const std::string& dir);

// Sends DeleteItem for `sid` and logs "SID <id>: <message>" from the reply;
// silent when there is no reply at all.
void deleteJob(const DaemonSettings& settings, DaemonState& state, int64_t sid);

// The job file's name inside its directory: the last path element of the
// dispatcher's SimulationFilename. Fails (EINVAL) for a name that names no
// file: empty, ".", ".." or only slashes.
Result<std::string> jobFileName(const std::string& simulationFilename);

}  // namespace velk::vexd
