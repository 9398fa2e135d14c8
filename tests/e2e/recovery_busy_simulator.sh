#!/usr/bin/env bash
# A simulator so busy that every status request takes 6.5 s, longer than
# any probe waits. Its launcher runs, so it is never taken for gone: the
# monitor keeps asking; a daemon killed and started again re-attaches it
# instead of booking it again, so the job file and sim.log are left alone
# and no second launcher starts. Once it finishes, its results are
# reported and the job ends Archived.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
source "$(dirname "$0")/lifecycle_lib.sh"

# launchers_in DIR: how many launcher processes work in DIR.
launchers_in() {
  python3 - "$1" <<'PY'
import os, sys
n = 0
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        args = open("/proc/%s/cmdline" % pid, "rb").read().split(b"\0")
        cwd = os.readlink("/proc/%s/cwd" % pid)
    except OSError:
        continue
    n += args[0].endswith(b"/orvshell") and cwd == sys.argv[1]
print(n)
PY
}

lc_start_dispatcher
printf '{SimulationName: "busy", Standin: {RunSeconds: 600, FinishFile: "finish", StatusDelayMillis: 6500}}\n' >job.json5
sid=$(lc_submit job.json5)
dir=$LC_SIMS/$sid

lc_start_vexd 1
pid=$(lc_wait_launcher "$sid")
# Three scans ran out of time on the busy port; the job is still watched.
e2e_wait_line "$LC_VEXD_LOG" \
  "monitorSimulator: SID $sid, the simulator did not answer but its launcher (pid $pid) runs; asking again" 90
lc_wait_state "$sid" 2 30

lc_kill_vexd
job_written=$(stat -c %y "$dir/job.json5")
log_size=$(stat -c %s "$dir/sim.log")

lc_start_vexd 1
e2e_wait_line "$LC_VEXD_LOG" "Finished RebuildSimulatorList" 90
e2e_assert_grep "$LC_VEXD_LOG" \
  "vexd >>>> sid = $sid: its launcher (pid $pid) still runs; watching it instead of booking it again"
e2e_wait_line "$LC_VEXD_LOG" \
  "monitorSimulator: SID $sid, the simulator did not answer but its launcher (pid $pid) runs; asking again" 90
e2e_assert_eq 0 "$(lc_requests 'r["command"] == "Rebook"' | wc -l)" "Rebook requests"
e2e_assert_eq "$pid" "$(lc_launcher_pid "$sid")" "the launcher running the job"
e2e_assert_eq 1 "$(launchers_in "$dir")" "launchers working in $dir"
e2e_assert_eq "$job_written" "$(stat -c %y "$dir/job.json5")" "time the job file was written"
(($(stat -c %s "$dir/sim.log") >= log_size)) || e2e_fail "sim.log was emptied"
e2e_assert_eq 2 "$(lc_state "$sid")" "state of the job"

touch "$dir/finish"
lc_wait_state "$sid" 4 90
e2e_assert_eq 1 "$(lc_requests 'r["command"] == "EndSimulation"' | wc -l)" "EndSimulation requests"
e2e_assert_eq 0 "$(lc_requests 'r["command"].startswith("SimulationError")' | wc -l)" \
  "SimulationError requests"

lc_stop_vexd
e2e_pass
