#!/usr/bin/env bash
# Faults during the end of a job, each against a real daemon, with the two
# figures that matter: no results lost, no slot left taken.
# - The dispatcher refuses the EndSimulation upload (503) and later accepts
#   it: the results stay on disk and the slot held until the retry goes
#   through; then the job is Archived and its folder gone.
# - The disk fills up after the simulator wrote its results, so the archive
#   cannot be written: a full disk may pass, so the job keeps its slot and
#   its results and sends no error report; once space is freed, the next
#   try archives and reports the results.
# - The disk is full when a job is booked: the job's file cannot be
#   written; the job stays booked at the dispatcher and keeps its slot here
#   until the daemon restarts.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
source "$(dirname "$0")/lifecycle_lib.sh"

lc_start_dispatcher
# A small disk for the job folders, so filling it is quick.
mount -o remount,size=16m /var/lib/vexd
job() {  # NAME: a job that runs until its folder holds "finish"
  printf '{SimulationName: "%s", Standin: {RunSeconds: 300, FinishFile: "finish", TellDispatcher: false}}\n' \
    "$1" >"$1.json5"
  lc_submit "$1.json5"
}
_launcher_gone() { [[ -z $(lc_launcher_pid "$1") ]]; }

# --- EndSimulation refused, then accepted ---
sid=$(job refused)
lc_start_vexd 1
lc_wait_launcher "$sid" >/dev/null
e2e_wait_line "$LC_VEXD_LOG" "found running simulator for SID $sid" 30
lc_behaviour '{"EndSimulation":"503"}'
touch "$LC_SIMS/$sid/finish"
e2e_wait_line "$LC_VEXD_LOG" "SID: $sid, will try again to report in 1m" 40
[[ -s $LC_SIMS/$sid/finrep.csv && -s $LC_SIMS/$sid/results.tar.gz ]] ||
  e2e_fail "the results left the disk while the dispatcher refused them"
e2e_assert_eq 1 "$(lc_state "$sid")" "state of a refused job (booked, not ended)"
lc_behaviour '{"EndSimulation":"normal"}'
lc_wait_state "$sid" 4 90
e2e_wait_until 10 "removal of $LC_SIMS/$sid" test ! -e "$LC_SIMS/$sid"
lc_stop_vexd

# --- Disk full while archiving ---
sid=$(job diskfull)
lc_start_vexd 1
lc_wait_launcher "$sid" >/dev/null
e2e_wait_line "$LC_VEXD_LOG" "found running simulator for SID $sid" 30
touch "$LC_SIMS/$sid/finish"
e2e_wait_until 30 "the end of the simulator of SID $sid" _launcher_gone "$sid"
[[ -s $LC_SIMS/$sid/finrep.csv ]] || e2e_fail "the stand-in wrote no results"
cp "$LC_SIMS/$sid/finrep.csv" finrep.expected
# The job folder's file system, full to the last byte.
dd if=/dev/zero of=/var/lib/vexd/filler bs=64k 2>/dev/null || true
e2e_wait_line "$LC_VEXD_LOG" "monitorSimulator: SID: $sid, will try again to archive in 1m" 60
e2e_assert_grep "$LC_VEXD_LOG" "monitorSimulator: SID: $sid, failed to archive simulation results:"
cmp -s finrep.expected "$LC_SIMS/$sid/finrep.csv" || e2e_fail "the results were lost"
e2e_assert_eq 1 "$(lc_state "$sid")" "state of a job whose archive waits for space (booked, not ended)"
e2e_assert_no_grep "$LC_VEXD_LOG" "ErrorEndThisSimulation: SID $sid removed from the run list"
# Space again: the next try, a minute after the first, delivers the results.
rm -f /var/lib/vexd/filler
lc_wait_state "$sid" 4 90
e2e_wait_until 10 "removal of $LC_SIMS/$sid" test ! -e "$LC_SIMS/$sid"
lc_stop_vexd

# --- Disk full while booking ---
dd if=/dev/zero of=/var/lib/vexd/filler bs=64k 2>/dev/null || true
printf '{SimulationName: "nospace", Standin: {RunSeconds: 1}}\n%s\n' "$(head -c 200000 /dev/zero | tr '\0' ' ')" >nospace.json5
sid=$(lc_submit nospace.json5)
lc_start_vexd 1
e2e_wait_line "$LC_VEXD_LOG" "bookAndRunSimulation: SID=$sid was received but not started, it keeps its slot until vexd restarts" 30
e2e_assert_eq 1 "$(lc_state "$sid")" "state of the job the disk could not take (still booked, not lost)"
[[ -z $(lc_launcher_pid "$sid") ]] || e2e_fail "a simulator started on a job that was not written"
lc_stop_vexd
rm -f /var/lib/vexd/filler
e2e_pass
