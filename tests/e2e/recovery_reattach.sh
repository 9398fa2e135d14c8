#!/usr/bin/env bash
# The daemon is killed (SIGKILL) while its simulator runs; a new daemon
# finds the job Executing at the dispatcher, re-attaches the same simulator
# through the port scan, polls it, and when it stops archives and reports
# the results: the job ends Archived with its results at the dispatcher.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
source "$(dirname "$0")/lifecycle_lib.sh"

lc_start_dispatcher
printf '{SimulationName: "reattach", Standin: {RunSeconds: 300, FinishFile: "finish"}}\n' >job.json5
sid=$(lc_submit job.json5)
dir=$LC_SIMS/$sid

lc_start_vexd
pid=$(lc_wait_launcher "$sid")
e2e_wait_line "$LC_VEXD_LOG" "found running simulator for SID $sid" 30
lc_wait_state "$sid" 2 30

lc_kill_vexd
[[ -d /proc/$pid ]] || e2e_fail "the simulator ended with the killed daemon"

lc_start_vexd
e2e_wait_line "$LC_VEXD_LOG" "Finished RebuildSimulatorList" 30
e2e_assert_grep "$LC_VEXD_LOG" "VEXD: dispatcher reports 1 simulations belonging to this machine"
e2e_assert_grep "$LC_VEXD_LOG" "Found simulation to recover: $sid"
e2e_assert_grep "$LC_VEXD_LOG" "vexd >>>> RECOVER EXECUTING SIMULATION - attempting to recover an executing simulation, sid = $sid"
e2e_assert_grep "$LC_VEXD_LOG" "vexd >>>> connected with running simulator for sid = $sid"
e2e_wait_line "$LC_VEXD_LOG" "monitorSimulator: simulator @ http://127.0.0.1:8090" 20
e2e_assert_no_grep "$LC_VEXD_LOG" "Deleting simulation"
e2e_assert_eq "$pid" "$(lc_launcher_pid "$sid")" "the launcher running the job"
e2e_assert_eq 0 "$(lc_requests 'r["command"] == "Rebook"' | wc -l)" "Rebook requests"

touch "$dir/finish"
e2e_wait_line "$LC_VEXD_LOG" "Simulator @ http://127.0.0.1:8090 is no longer running." 40
lc_wait_state "$sid" 4 30
e2e_wait_until 10 "removal of $dir" test ! -e "$dir"
e2e_assert_eq 1 "$(lc_requests 'r["command"] == "EndSimulation"' | wc -l)" "EndSimulation requests"
e2e_assert_eq "job.json5 finrep.csv simstats.csv sim.log standin-fds.log" \
  "$(lc_results_members "$sid")" "results archive members"

lc_stop_vexd
e2e_pass
