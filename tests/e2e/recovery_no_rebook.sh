#!/usr/bin/env bash
# Recovery that books nothing again: started paused (-p), and with
# MaxSimulations 0. Either way it deletes the folders the dispatcher does not
# report, re-attaches a running simulator and reports a finished job; a job
# that would need a Rebook is left as it is (paused: the Rebook is refused;
# MaxSimulations 0: it is skipped, with a line saying why).
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
source "$(dirname "$0")/lifecycle_lib.sh"

lc_start_dispatcher
job() {
  printf '{SimulationName: "%s", Standin: {RunSeconds: 300, FinishFile: "finish", TellDispatcher: false}}\n' \
    "$1" >"$1.json5"
  lc_submit "$1.json5"
}


case_run() {  # MAX OPTION...: one daemon start on a fresh set of jobs
  local running finished lost
  running=$(job running) finished=$(job finished) lost=$(job lost)
  mkdir -p "$LC_SIMS/$running" "$LC_SIMS/$finished" "$LC_SIMS/stray"
  cp running.json5 "$LC_SIMS/$running/"
  printf 'rows\n' >"$LC_SIMS/$finished/finrep.csv"
  lc_run_simulator "$running" running.json5
  e2e_wait_port 8090
  lc_assign "$running" 2
  lc_assign "$finished" 3
  lc_assign "$lost" 1

  lc_start_vexd "$@"
  e2e_wait_line "$LC_VEXD_LOG" "Finished RebuildSimulatorList" 30
  [[ ! -e $LC_SIMS/stray ]] || e2e_fail "the unreported folder is still there"
  e2e_assert_grep "$LC_VEXD_LOG" "vexd >>>> connected with running simulator for sid = $running"
  lc_wait_state "$finished" 4 30
  e2e_assert_grep "$LC_VEXD_LOG" "Rebooking SID=$lost..."
  e2e_assert_eq 1 "$(lc_state "$lost")" "state of the job left Booked"
  e2e_assert_eq 0 "$(lc_requests 'r.get("command") in ("Rebook", "Book")' | wc -l)" \
    "Rebook and Book requests"

  # The re-attached simulator is still watched: it ends Archived.
  touch "$LC_SIMS/$running/finish"
  lc_wait_state "$running" 4 60
  e2e_wait_exit "sim-$running" 20
  lc_stop_vexd
  mv "$LC_VEXD_LOG" "$LC_VEXD_DIR/vexd.max-$1.log"
}

case_run 2 -p
e2e_assert_grep "$LC_VEXD_DIR/vexd.max-2.log" \
  "Starting in paused mode. Will not book or recover simulations until pause is removed."
e2e_assert_grep "$LC_VEXD_DIR/vexd.max-2.log" "not done: bookAndRunSimulation: booking is paused"

case_run 0
e2e_assert_grep "$LC_VEXD_DIR/vexd.max-0.log" \
  "not rebooking sid = 6: MaxSimulations is 0, so this machine takes no jobs"
e2e_pass
