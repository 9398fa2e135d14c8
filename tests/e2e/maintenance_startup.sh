#!/usr/bin/env bash
# Start-up maintenance of the daemon against the maker's server stand-in:
# with an older simulator installed and two newer packages listed (newest
# first), the daemon installs the last listed newer one before it books its
# first job, and the check before that job installs the other one; its own
# working directory stays where it was. It refreshes the market data at
# once and announces the next refresh shortly after 04:00.
#
# The job is submitted only once the start-up refresh has ended: the check
# before a job is skipped while another maintenance job runs, and this
# scenario is about the check that runs. The daemon books it on its next
# minute.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
source "$(dirname "$0")/lifecycle_lib.sh"

lc_start_dispatcher
e2e_install_standins 1.3-20240101T0000
lc_start_maker -versions 1.3-20250101T0900,1.3-20241021T1621
arch=$(uname -m)
[[ $arch == aarch64 ]] && arch=arm64

cat >job.json5 <<'JOB'
{ SimulationName: 'after the update', Standin: {RunSeconds: 300, FinishFile: 'finish'} }
JOB

lc_start_vexd 1
e2e_wait_line "$LC_VEXD_LOG" "****   New ORVIX version installed: 1.3-20241021T1621" 60
e2e_wait_line "$LC_VEXD_LOG" "Next auto-download for CSV Database update: " 60
sid=$(lc_submit job.json5)
e2e_wait_until 90 "the launcher of SID $sid" _lc_has_launcher "$sid"
launcher=$(lc_launcher_pid "$sid")
e2e_assert_no_grep "$LC_VEXD_LOG" "Update check skipped"

# At start-up both listed packages are newer than the installed one; the
# last listed wins.
e2e_assert_grep "$LC_VEXD_LOG" "Comparing current version: 1.3-20240101T0000 with new version: 1.3-20250101T0900"
e2e_assert_grep "$LC_VEXD_LOG" "Comparing current version: 1.3-20240101T0000 with new version: 1.3-20241021T1621"
e2e_assert_grep "$LC_VEXD_LOG" "Downloading the latest file: orvix.1.3-20241021T1621.linux.$arch.tar.gz"
e2e_assert_grep logs/maker.log "GET /downloads/orvix.1.3-20241021T1621.linux.$arch.tar.gz 200"

# The check before the booked job starts compares with what is installed
# now, finds 1.3-20250101T0900 newer and installs it first (the run list is
# still empty): the job runs on it.
e2e_assert_grep "$LC_VEXD_LOG" "Comparing current version: 1.3-20241021T1621 with new version: 1.3-20250101T0900"
e2e_assert_grep logs/maker.log "GET /downloads/orvix.1.3-20250101T0900.linux.$arch.tar.gz 200"
e2e_assert_eq 2 "$(grep -c "Initiating download of Orvix" "$LC_VEXD_LOG")" "installations"
e2e_assert_eq "version 1.3-20250101T0900" "$(/usr/local/orvix/bin/simulator -v | grep -o 'version .*')" \
  "installed simulator version"
line_of() { grep -n -F "$1" "$LC_VEXD_LOG" | head -n 1 | cut -d: -f1; }
first=$(line_of "New ORVIX version installed: 1.3-20241021T1621")
booked=$(line_of "BOOK CMD:  configDir")
second=$(line_of "New ORVIX version installed: 1.3-20250101T0900")
started=$(line_of "startSimulator:  SID = $sid")
((first < booked && booked < second && second < started)) ||
  e2e_fail "order of start-up install ($first), booking ($booked), second install ($second), start ($started)"

# The installation cleaned up after itself; the daemon's working directory
# is where it was started.
[[ ! -e /var/lib/vexd/orvix ]] || e2e_fail "/var/lib/vexd/orvix is still there"
e2e_assert_eq "" "$(find /var/lib/vexd -maxdepth 1 -name 'orvix*.tar.gz')" "packages left in /var/lib/vexd"
e2e_assert_grep /var/lib/vexd/orvixinstall.log "Orvix 1.3-20250101T0900 installed into /usr/local/orvix"
e2e_assert_eq "$E2E_DIR" "$(readlink "/proc/$(e2e_pid vexd)/cwd")" "working directory of vexd"
e2e_assert_eq "$LC_SIMS/$sid" "$(readlink "/proc/$launcher/cwd")" "working directory of the simulator"

# Market data at start-up, unpacked into the simulator's program folder.
e2e_assert_grep "$LC_VEXD_LOG" "Successfully downloaded CSV Database at "
e2e_assert_eq 481 "$(wc -l </usr/local/orvix/bin/USDJPY_H1.csv)" "market data lines"
next=$(grep -o 'Next auto-download for CSV Database update: .*' "$LC_VEXD_LOG" | head -n 1)
[[ $next =~ update:\ [A-Z][a-z][a-z]\ [1-9][0-9]?,\ [0-9]{4}\ at\ 4:0[0-4]:[0-5][0-9]\ AM\ [A-Z+-][A-Za-z0-9+-]*$ ]] ||
  e2e_fail "next wake-up is not shortly after 4 AM in the log's format: $next"

touch "$LC_SIMS/$sid/finish"
lc_wait_state "$sid" 4 60
lc_stop_vexd
e2e_pass
