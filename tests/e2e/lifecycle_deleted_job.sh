#!/usr/bin/env bash
# A job deleted at the dispatcher while its simulator runs: its end report
# is refused with 404 and can never be accepted. The daemon gives up at
# once, keeps the results in undelivered/<SID> beside the simulations
# folder and frees the slot, so a one-slot machine books the next job. A
# restarted daemon leaves the undelivered results alone.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
source "$(dirname "$0")/lifecycle_lib.sh"

lc_start_dispatcher
printf '{SimulationName: "gone", Standin: {RunSeconds: 300, FinishFile: "finish"}}\n' >gone.json5
sid=$(lc_submit gone.json5)
kept=/var/lib/vexd/undelivered/$sid

lc_start_vexd 1
lc_wait_launcher "$sid" >/dev/null
e2e_wait_line "$LC_VEXD_LOG" "found running simulator for SID $sid" 30
curl -sS --max-time 10 -o /dev/null --fail-with-body -H 'Content-Type: application/json' \
  -d '{"Command":"DeleteItem","Username":"e2e","Data":{"SID":'"$sid"'}}' "$LC_URL/command" ||
  e2e_fail "DeleteItem of SID $sid failed"
printf '{SimulationName: "next", Standin: {RunSeconds: 300}}\n' >next.json5
next=$(lc_submit next.json5)
touch "$LC_SIMS/$sid/finish"

e2e_wait_line "$LC_VEXD_LOG" \
  "SID=$sid: giving up delivering the results (EndSimulation refused with status 404); slot freed, results in $kept" 60
e2e_assert_eq 1 "$(lc_requests 'r["command"] == "EndSimulation"' | wc -l)" \
  "EndSimulation requests for the deleted job"
e2e_assert_eq 0 "$(lc_requests 'r["command"] == "SimulationError"' | wc -l)" \
  "SimulationError requests"
[[ ! -e $LC_SIMS/$sid ]] || e2e_fail "the job's folder is still among the simulations"
for f in finrep.csv gone.json5 results.tar.gz; do
  [[ -f $kept/$f ]] || e2e_fail "$kept/$f is missing"
done
# The slot is free: the next booking tick (a minute at most) takes the next job.
e2e_wait_until 90 "the launcher of SID $next" _lc_has_launcher "$next"

lc_stop_vexd
: >"$LC_VEXD_LOG"
lc_start_vexd 1
e2e_wait_line "$LC_VEXD_LOG" "Finished RebuildSimulatorList" 120
for f in finrep.csv gone.json5 results.tar.gz; do
  [[ -f $kept/$f ]] || e2e_fail "$kept/$f is gone after the restart"
done
# The listing is read whole first: grep -q would stop reading at the match,
# and tar, which writes a line per member, would die of SIGPIPE under pipefail.
listing=$(tar -tzf "$kept/results.tar.gz") || e2e_fail "tar cannot read the kept archive"
grep -qx finrep.csv <<<"$listing" || e2e_fail "the kept archive does not hold finrep.csv: $listing"

lc_stop_vexd
e2e_pass
