#!/usr/bin/env bash
# The free-disk guard on a small filesystem: with less free space than
# MinFreeDiskMiB the daemon books nothing and says so once; when space is
# freed, the next tick says it resumes and books. The metrics page shows
# the guard's state.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
source "$(dirname "$0")/lifecycle_lib.sh"

# The simulations folder's filesystem: a 16 MiB tmpfs, 12 MiB of it taken.
mount -o remount,size=16m /var/lib/vexd
head -c $((12 * 1024 * 1024)) /dev/zero >/var/lib/vexd/filler
e2e_assert_eq 16 "$(($(stat -f -c '%b * %S' /var/lib/vexd) / 1024 / 1024))" "tmpfs size in MiB"

lc_start_dispatcher
cat >job.json5 <<'JOB'
// runs until the scenario ends
{SimulationName: 'disk', Standin: {RunSeconds: 300, FinishFile: 'finish'}}
JOB
sid=$(lc_submit job.json5)

LC_VEXD_EXTRA='MinFreeDiskMiB: 8,' lc_start_vexd 2
e2e_wait_line "$LC_VEXD_LOG" ", below MinFreeDiskMiB 8: booking stops" 60
grep -qE "Free disk space of /var/lib/vexd/simulations is [34] MiB, below" "$LC_VEXD_LOG" ||
  e2e_fail "the line saying booking stops does not give the folder and its 4 MiB"
# The first attempt was held back: nothing was booked.
e2e_assert_eq 0 "$(lc_requests 'r["command"] == "Book"' | wc -l)" "Book requests while the disk is full"
e2e_assert_eq 0 "$(lc_state "$sid")" "state of the job while the disk is full"
e2e_wait_port 8251 30
metric() {
  curl -sS --max-time 10 http://127.0.0.1:8251/metrics | awk -v n="$1" '$1 == n { print $2 }'
}
e2e_assert_eq 1 "$(metric vexd_disk_low)" "vexd_disk_low while the disk is full"
e2e_assert_eq $((8 * 1024 * 1024)) "$(metric vexd_min_free_disk_bytes)" "vexd_min_free_disk_bytes"

# Freed: the next tick (60 s after start-up at most) books the job.
rm /var/lib/vexd/filler
e2e_wait_line "$LC_VEXD_LOG" "MiB, MinFreeDiskMiB 8: booking resumes" 90
lc_wait_launcher "$sid" >/dev/null
e2e_assert_eq 1 "$(grep -cF "booking stops" "$LC_VEXD_LOG")" "lines saying booking stops"
e2e_assert_eq 1 "$(grep -cF "booking resumes" "$LC_VEXD_LOG")" "lines saying booking resumes"
e2e_assert_eq 0 "$(metric vexd_disk_low)" "vexd_disk_low once space is free"

lc_stop_vexd
e2e_pass
