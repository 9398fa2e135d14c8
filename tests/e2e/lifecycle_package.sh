#!/usr/bin/env bash
# A package job through the daemon: the .tar.gz is stored and unpacked in
# its simulation directory, the launcher gets the configuration unpacked
# beside it and -db with the package's market database, and the archive
# sent with EndSimulation carries the package too.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
source "$(dirname "$0")/lifecycle_lib.sh"

lc_start_dispatcher
mkdir -p pkg/data
cat >pkg/cfg.json5 <<'EOF'
{SimulationName: 'package', Standin: {RunSeconds: 300, FinishFile: 'finish'}}
EOF
printf 'date,close\n2024-10-21,1.5\n' >pkg/data/orvixdb.csv
tar -czf job.tar.gz -C pkg cfg.json5 data/ data/orvixdb.csv
sid=$(lc_submit job.tar.gz)
dir=$LC_SIMS/$sid

lc_start_vexd
pid=$(lc_wait_launcher "$sid")
e2e_assert_eq "$(printf '%s\n' /usr/local/orvix/bin/orvshell -c "$dir/cfg.json5" -SID "$sid" \
  -DISPATCHER "$LC_URL" -db "$dir/data/orvixdb.csv")" "$(lc_args "$pid")" "launcher arguments"
cmp -s job.tar.gz "$dir/job.tar.gz" || e2e_fail "the stored package differs from the submitted one"
cmp -s pkg/data/orvixdb.csv "$dir/data/orvixdb.csv" || e2e_fail "the package was not unpacked"
e2e_wait_line "$dir/sim.log" "market database $dir/data/orvixdb.csv found"

e2e_wait_line "$LC_VEXD_LOG" "found running simulator for SID $sid @ http://127.0.0.1:8090" 30
touch "$dir/finish"
lc_wait_state "$sid" 4 60
e2e_wait_until 10 "removal of $dir" test ! -e "$dir"
# data/ is not archived; the package is, last.
e2e_assert_eq "cfg.json5 finrep.csv simstats.csv sim.log standin-fds.log job.tar.gz" \
  "$(lc_results_members "$sid")" "results archive members"

lc_stop_vexd
e2e_pass
