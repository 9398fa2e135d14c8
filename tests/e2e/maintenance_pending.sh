#!/usr/bin/env bash
# A newer simulator appears while a simulation runs: the check before the
# next booked job leaves the installation pending (no error, nothing
# downloaded), that job starts on the installed simulator, and the daemon
# books nothing more, even with free slots, until it is restarted; the
# start-up check of the restarted daemon installs the package, and booking
# goes on.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
source "$(dirname "$0")/lifecycle_lib.sh"

lc_start_dispatcher
arch=$(uname -m)
[[ $arch == aarch64 ]] && arch=arm64
old=1.3-20241021T1621
new=1.3-20250101T0900
simulator_version() { /usr/local/orvix/bin/simulator -v | grep -o 'version .*'; }
books() { lc_requests 'r["command"] == "Book"' | wc -l; }

for name in a b c; do
  cat >"$name.json5" <<JOB
{ SimulationName: 'job $name', Standin: {RunSeconds: 600, FinishFile: 'finish'} }
JOB
done
sid_a=$(lc_submit a.json5)

lc_start_maker -versions "$old"
lc_start_vexd 2
lc_wait_launcher "$sid_a" >/dev/null

# The newer package is listed from now on.
e2e_stop maker
lc_start_maker -versions "$old,$new"
sid_b=$(lc_submit b.json5)
e2e_wait_until 100 "the launcher of SID $sid_b" _lc_has_launcher "$sid_b"
e2e_assert_grep "$LC_VEXD_LOG" "Initiating download of Orvix $new"
e2e_assert_no_grep "$LC_VEXD_LOG" "Failed to check for updates"
e2e_assert_no_grep "$LC_VEXD_LOG" "Downloading the latest file"
e2e_assert_no_grep logs/maker.log "GET /downloads/orvix."
e2e_assert_eq "version $old" "$(simulator_version)" "simulator version while the installation is pending"

# Both simulations end; their slots are free, but booking stays stopped.
sid_c=$(lc_submit c.json5)
for sid in "$sid_a" "$sid_b"; do
  touch "$LC_SIMS/$sid/finish"
  lc_wait_state "$sid" 4 60
done
books_before=$(books)
# A minute and a bit: at least one tick of the booking loop passes with a
# free slot and a queued job.
sleep 70
e2e_assert_eq "$books_before" "$(books)" "Book requests while the installation is pending"
e2e_assert_eq 0 "$(lc_state "$sid_c")" "state of the job queued while the installation is pending"

# The restart installs the package at start-up, then books again.
lc_stop_vexd
: >"$LC_VEXD_LOG"
lc_start_vexd 2
e2e_wait_line "$LC_VEXD_LOG" "****   New ORVIX version installed: $new" 60
e2e_assert_grep logs/maker.log "GET /downloads/orvix.$new.linux.$arch.tar.gz 200"
e2e_wait_until 30 "the launcher of SID $sid_c" _lc_has_launcher "$sid_c"
e2e_assert_eq "version $new" "$(simulator_version)" "simulator version after the restart"
touch "$LC_SIMS/$sid_c/finish"
lc_wait_state "$sid_c" 4 60
lc_stop_vexd
e2e_pass
