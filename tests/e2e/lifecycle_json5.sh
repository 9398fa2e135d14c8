#!/usr/bin/env bash
# A JSON5 job through the daemon: booked at the first attempt, stored in its
# simulation directory, the launcher started with exactly its arguments,
# found on its status port, polled, and when it stops, archived and reported
# with EndSimulation; then its directory is gone and the dispatcher holds
# the results.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
source "$(dirname "$0")/lifecycle_lib.sh"

lc_start_dispatcher
cat >job.json5 <<'EOF'
// a job that runs until the scenario lets it finish
{
  SimulationName: 'lifecycle',
  Standin: {RunSeconds: 300, FinishFile: 'finish', TellDispatcher: true},
}
EOF
sid=$(lc_submit job.json5)
dir=$LC_SIMS/$sid

lc_start_vexd
pid=$(lc_wait_launcher "$sid")
e2e_assert_eq "$(printf '%s\n' /usr/local/orvix/bin/orvshell -c "$dir/job.json5" -SID "$sid" \
  -DISPATCHER "$LC_URL")" "$(lc_args "$pid")" "launcher arguments"
e2e_assert_eq "$dir" "$(readlink "/proc/$pid/cwd")" "launcher working directory"
cmp -s job.json5 "$dir/job.json5" || e2e_fail "the stored job file differs from the submitted one"
e2e_assert_eq 1 "$(lc_requests 'r["command"] == "Book"' | wc -l)" "Book requests"

# Found by the port scan, then polled every 15 seconds.
e2e_wait_line "$LC_VEXD_LOG" "found running simulator for SID $sid @ http://127.0.0.1:8090" 30
e2e_assert_grep "$LC_VEXD_LOG" "**** CONNECTED ****   Connected with simulatorfor SID = $sid on port 8090"
lc_wait_state "$sid" 2 30  # the stand-in told the dispatcher it executes
# The first poll comes 15 s after the simulator was found; it answers, so
# the daemon goes on polling.
sleep 17
e2e_assert_no_grep "$LC_VEXD_LOG" "is no longer running"
e2e_assert_no_grep "$LC_VEXD_LOG" "isSimulatorRunning"

touch "$dir/finish"
e2e_wait_line "$LC_VEXD_LOG" "Simulator @ http://127.0.0.1:8090 is no longer running." 40
lc_wait_state "$sid" 4 30
e2e_wait_until 10 "removal of $dir" test ! -e "$dir"
e2e_assert_grep "$LC_VEXD_LOG" "monitorSimulator: SID: $sid, Archived simulation results to $dir"

# The report: the record in "data" byte for byte, then the archive.
report=$(lc_requests 'r["command"] == "EndSimulation"')
e2e_assert_eq 1 "$(wc -l <<<"$report")" "EndSimulation requests"
e2e_assert_eq '{"Command":"EndSimulation","Username":"vexd","SID":'"$sid"',"Filename":"results.tar.gz","Message":""}' \
  "$(e2e_json 'r["raw"]' <<<"$report")" "EndSimulation data"
e2e_assert_eq '["data","file"]' "$(e2e_json '[p["name"] for p in r["parts"]]' <<<"$report")" \
  "EndSimulation parts"
e2e_assert_eq "job.json5 finrep.csv simstats.csv sim.log standin-fds.log" \
  "$(lc_results_members "$sid")" "results archive members"

lc_stop_vexd
e2e_pass
