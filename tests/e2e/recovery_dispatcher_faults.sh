#!/usr/bin/env bash
# Without a usable answer from the dispatcher a starting daemon deletes
# nothing and takes up no job: the dispatcher down, answering 503, a reply
# cut off in the middle, a text page with status 200. Only a whole answer
# that reports no jobs for the machine clears the simulations directory.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
source "$(dirname "$0")/lifecycle_lib.sh"

e2e_install_standins 1.3-20241021T1621
mkdir -p "$LC_SIMS/5" "$LC_SIMS/abc"
printf 'rows\n' >"$LC_SIMS/5/finrep.csv"

run=0
# start_once LINE...: one daemon start up to the end of its recovery; each
# LINE must be in its log. The log then moves aside.
start_once() {
  local line
  lc_start_vexd
  e2e_wait_line "$LC_VEXD_LOG" "Finished RebuildSimulatorList" 30
  for line in "$@"; do e2e_assert_grep "$LC_VEXD_LOG" "$line"; done
  lc_stop_vexd
  run=$((run + 1))
  mv "$LC_VEXD_LOG" "$LC_VEXD_DIR/vexd.run-$run.log"
}
kept() {
  [[ $(cat "$LC_SIMS/5/finrep.csv") == rows && -d $LC_SIMS/abc ]] ||
    e2e_fail "a folder went after: $1"
}

start_once "dispatcher has no jobs currently pending on this machine"
kept "no dispatcher"

lc_start_dispatcher
lc_behaviour '{"GetMachineQueue":"503"}'
start_once "dispatcher has no jobs currently pending on this machine"
kept "503"

lc_behaviour '{"GetMachineQueue":"damaged"}'
start_once "Error unmarshaling response: " \
  "the dispatcher's answer is not a whole job list; keeping every simulation directory"
kept "a reply cut off"

lc_behaviour '{"GetMachineQueue":"textplain"}'
start_once "Error unmarshaling response: " "keeping every simulation directory"
kept "a text page"

for log in "$LC_VEXD_DIR"/vexd.run-*.log; do
  e2e_assert_no_grep "$log" "Deleting simulation"
done
e2e_assert_eq 0 "$(lc_requests 'r.get("command") in ("Rebook", "EndSimulation")' | wc -l)" \
  "Rebook and EndSimulation requests"

lc_behaviour '{"GetMachineQueue":"normal"}'
start_once "Deleting simulation not found in dispatcher: 5" \
  "Deleting simulation not found in dispatcher: abc"
[[ -z $(ls -A "$LC_SIMS") ]] || e2e_fail "folders left after an answer with no jobs: $(ls -A "$LC_SIMS")"
e2e_pass
