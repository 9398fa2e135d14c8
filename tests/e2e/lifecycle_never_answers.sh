#!/usr/bin/env bash
# Simulators that never open their status port: after three port scans the
# daemon ends each job by what its directory holds. With results it reports
# EndSimulation; without them it sends the archive with
# SimulationErrorWithFile, whose message is the line after the fatal-error
# marker in sim.log (empty when there is no marker).
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
source "$(dirname "$0")/lifecycle_lib.sh"

lc_start_dispatcher
job() {  # NAME STANDIN: a job file whose stand-in never listens
  printf '{SimulationName: "%s", Standin: {RunSeconds: 1, NeverListen: true, TellDispatcher: false, %s}}\n' \
    "$1" "$2" >"$1.json5"
  lc_submit "$1.json5"
}

# run_one SID STATE: one daemon start books the job SID, the only one
# queued, and the job ends at the dispatcher in STATE. Each job is queued
# only when the daemon before has stopped, so no daemon books it while it
# shuts down.
run_one() {
  lc_start_vexd
  # From the log: a one-second launcher may be gone before a look at the
  # process list on a loaded machine.
  e2e_wait_line "$LC_VEXD_LOG" "startSimulator: SID=$1, simulator started" 30
  lc_wait_state "$1" "$2" 60
  e2e_wait_until 10 "removal of $LC_SIMS/$1" test ! -e "$LC_SIMS/$1"
  lc_stop_vexd
}

sid_results=$(job results "")
run_one "$sid_results" 4
e2e_assert_grep "$LC_VEXD_LOG" \
  "nothing listening on ports: 8090 8091 8092 8093 8094 8095 8096 8097 8098 8099 8100 "
e2e_assert_grep "$LC_VEXD_LOG" "monitorSimulator: successfully ended SID $sid_results"
e2e_assert_eq "results.json5 finrep.csv simstats.csv sim.log standin-fds.log" \
  "$(lc_results_members "$sid_results")" "archive of the job with results"

sid_fatal=$(job fatal "FatalError: true, FatalMessage: 'optimizer diverged in generation 2'")
run_one "$sid_fatal" 5
report=$(lc_requests 'r["command"] == "SimulationErrorWithFile"')
e2e_assert_eq 1 "$(wc -l <<<"$report")" "SimulationErrorWithFile requests after the fatal error"
e2e_assert_eq '{"Command":"SimulationErrorWithFile","Username":"vexd","SID":'"$sid_fatal"',"Filename":"results.tar.gz","Message":"optimizer diverged in generation 2"}' \
  "$(e2e_json 'r["raw"]' <<<"$report")" "SimulationErrorWithFile data"
e2e_assert_eq "optimizer diverged in generation 2" "$(lc_message "$sid_fatal")" "error kept by the dispatcher"
e2e_assert_eq "fatal.json5 sim.log standin-fds.log" "$(lc_results_members "$sid_fatal")" \
  "archive of the job without results"

sid_crash=$(job crash "CrashWithoutResults: true")
run_one "$sid_crash" 5
report=$(lc_requests 'r["command"] == "SimulationErrorWithFile" and r["body"]["SID"] == '"$sid_crash")
e2e_assert_eq "" "$(e2e_json 'r["body"]["Message"]' <<<"$report")" "message without a fatal marker"
e2e_assert_eq 0 "$(lc_requests 'r["command"] in ("EndSimulation", "SimulationError") and r["body"]["SID"] != '"$sid_results" | wc -l)" \
  "other reports"
e2e_pass
