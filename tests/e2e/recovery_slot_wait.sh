#!/usr/bin/env bash
# Start-up recovery with MaxSimulations 1 while a long simulation runs: the
# running job is re-attached and a finished job reported at once, and READY
# comes, though no slot is free; only the job to be booked again waits for
# the slot, and gets it once the long simulation has ended.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
source "$(dirname "$0")/lifecycle_lib.sh"

NOTIFY_SOCK=$E2E_DIR/notify.sock
MESSAGES=$E2E_DIR/notify.jsonl
lc_start_dispatcher
lc_start_maker -versions 1.3-20241021T1621
e2e_start notify python3 "$(dirname "$0")/notify_listener.py" "$NOTIFY_SOCK" "$MESSAGES" "$LC_VEXD_LOG"
e2e_wait_until 20 "the notification socket" test -S "$NOTIFY_SOCK"

job() {  # NAME RUN_SECONDS: queues a job; prints its SID
  printf '{SimulationName: "%s", Standin: {RunSeconds: %s, FinishFile: "finish", TellDispatcher: false}}\n' \
    "$1" "$2" >"$1.json5"
  lc_submit "$1.json5"
}
long=$(job long 600)
finished=$(job finished 1)
booked=$(job booked 1)
mkdir -p "$LC_SIMS/$long" "$LC_SIMS/$finished"
cp long.json5 "$LC_SIMS/$long/"
printf 'rows\n' >"$LC_SIMS/$finished/finrep.csv"
lc_run_simulator "$long" long.json5
e2e_wait_port 8090
lc_assign "$long" 2
lc_assign "$finished" 3
lc_assign "$booked" 1

NOTIFY_SOCKET=$NOTIFY_SOCK lc_start_vexd 1
_ready() { grep -q 'READY=1' "$MESSAGES"; }
e2e_wait_until 60 "READY=1" _ready
e2e_assert_grep "$LC_VEXD_LOG" "vexd >>>> connected with running simulator for sid = $long"
lc_wait_state "$finished" 4 30
e2e_wait_line "$LC_VEXD_LOG" "vexd >>>> sid = $booked waits for a free slot to be booked again" 30
e2e_assert_eq 0 "$(lc_requests 'r["command"] in ("Rebook", "Book")' | wc -l)" \
  "Rebook and Book requests while the slot is taken"
e2e_assert_eq 1 "$(lc_state "$booked")" "state of the job waiting for the slot"

touch "$LC_SIMS/$long/finish"
lc_wait_state "$long" 4 60
lc_wait_state "$booked" 4 90
e2e_assert_eq 1 "$(lc_requests 'r["command"] == "Rebook"' | wc -l)" "Rebook requests"
e2e_assert_grep "$LC_VEXD_LOG" "Finished RebuildSimulatorList"

lc_stop_vexd
e2e_pass
