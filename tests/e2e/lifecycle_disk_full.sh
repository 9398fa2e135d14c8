#!/usr/bin/env bash
# The disk fills up while the results archive is built. A full disk may
# pass: the daemon keeps the job and its slot and tries again, sending no
# error report. A restart while the disk is still full keeps the results
# (the dispatcher still lists the job); once space is freed, the next start
# archives and reports them, and the dispatcher holds the whole archive.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
source "$(dirname "$0")/lifecycle_lib.sh"

mount -o remount,size=64m /var/lib/vexd

lc_start_dispatcher
printf '{SimulationName: "full", Standin: {RunSeconds: 300, FinishFile: "finish"}}\n' >job.json5
sid=$(lc_submit job.json5)
dir=$LC_SIMS/$sid

lc_start_vexd
lc_wait_launcher "$sid" >/dev/null
e2e_wait_line "$LC_VEXD_LOG" "found running simulator for SID $sid" 30
# Data that does not compress, then a disk with room for the simulator's
# last small files but not for the archive.
head -c 16M /dev/urandom >"$dir/market.csv"
free=$(($(stat -f -c '%a * %S' /var/lib/vexd)))
head -c $((free - 512 * 1024)) /dev/zero >/var/lib/vexd/filler
touch "$dir/finish"

e2e_wait_line "$LC_VEXD_LOG" "monitorSimulator: SID: $sid, will try again to archive in 1m" 60
e2e_assert_grep "$LC_VEXD_LOG" "monitorSimulator: SID: $sid, failed to archive simulation results: "
reports() { lc_requests 'r["command"] in ("EndSimulation", "SimulationError", "SimulationErrorWithFile")' | wc -l; }
e2e_assert_eq 0 "$(reports)" "end reports while the disk is full"
lc_stop_vexd

# The next start with the disk still full: the job is still the
# dispatcher's, and its results stay.
: >"$LC_VEXD_LOG"
lc_start_vexd
e2e_wait_line "$LC_VEXD_LOG" "Finished RebuildSimulatorList" 120
for f in finrep.csv market.csv job.json5; do
  [[ -f $dir/$f ]] || e2e_fail "$dir/$f is gone after a start with a full disk"
done
e2e_assert_eq 0 "$(reports)" "end reports while the disk is full"
lc_stop_vexd

# Space again: the next start delivers the results.
rm /var/lib/vexd/filler
: >"$LC_VEXD_LOG"
lc_start_vexd
e2e_wait_line "$LC_VEXD_LOG" "Finished RebuildSimulatorList" 120
lc_wait_state "$sid" 4 30
e2e_wait_until 10 "removal of $dir" test ! -e "$dir"
e2e_assert_eq "job.json5 finrep.csv market.csv simstats.csv sim.log standin-fds.log" \
  "$(lc_results_members "$sid")" "results archive members"

lc_stop_vexd
e2e_pass
