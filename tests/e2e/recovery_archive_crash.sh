#!/usr/bin/env bash
# The daemon is killed (SIGKILL) while it writes results.tar.gz. No archive
# is left under that name; a new daemon finds the job's results, builds the
# archive again and reports it: the job ends Archived, and the archive the
# dispatcher holds is complete.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
source "$(dirname "$0")/lifecycle_lib.sh"

lc_start_dispatcher
printf '{SimulationName: "crash", Standin: {RunSeconds: 300, FinishFile: "finish"}}\n' >job.json5
sid=$(lc_submit job.json5)
dir=$LC_SIMS/$sid

lc_start_vexd
lc_wait_launcher "$sid" >/dev/null
e2e_wait_line "$LC_VEXD_LOG" "found running simulator for SID $sid" 30
# Data that does not compress keeps the archive writer busy for a while.
head -c 192M /dev/urandom >"$dir/market.csv"
touch "$dir/finish"
e2e_wait_line "$LC_VEXD_LOG" "archiveSimulationResults: SID = $sid" 60
lc_kill_vexd
[[ ! -e $dir/results.tar.gz ]] ||
  e2e_fail "results.tar.gz was complete before the kill; the scenario needs more data"
e2e_assert_eq 0 "$(lc_requests 'r["command"] == "EndSimulation"' | wc -l)" \
  "EndSimulation requests before the restart"

lc_start_vexd
e2e_wait_line "$LC_VEXD_LOG" "Finished RebuildSimulatorList" 120
e2e_assert_grep "$LC_VEXD_LOG" "Successfully archived results for simulation: $sid"
lc_wait_state "$sid" 4 30
e2e_wait_until 10 "removal of $dir" test ! -e "$dir"
stored=$LC_STATE/results/$sid/results.tar.gz
gzip -t "$stored" || e2e_fail "the archive at the dispatcher is not a whole gzip stream"
e2e_assert_eq "job.json5 finrep.csv market.csv simstats.csv sim.log standin-fds.log" \
  "$(lc_results_members "$sid")" "results archive members"
e2e_assert_eq "$((192 * 1024 * 1024))" "$(tar -xzOf "$stored" market.csv | wc -c)" \
  "size of market.csv in the archive"

lc_stop_vexd
e2e_pass
