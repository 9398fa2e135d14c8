#!/usr/bin/env bash
# Start-up maintenance that fails: a downloads page without a matching link
# and a failing installer end the daemon (status 1) before it books; a
# package that arrives as an error page is refused before anything runs;
# a market-data archive that arrives as an error page is refused before
# anything is unpacked, while the daemon runs on.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
source "$(dirname "$0")/lifecycle_lib.sh"

lc_start_dispatcher
arch=$(uname -m)
[[ $arch == aarch64 ]] && arch=arm64
installed=1.3-20241021T1621
simulator_version() { /usr/local/orvix/bin/simulator -v | grep -o 'version .*'; }

# run_until_exit WHAT: starts the daemon and waits for it to end with status 1.
run_until_exit() {
  lc_start_vexd 1
  e2e_wait_exit vexd 60
  e2e_assert_eq 1 "${E2E_STATUS[vexd]}" "exit status of vexd ($1)"
  e2e_assert_eq 0 "$(lc_requests 'r["command"] == "Book"' | wc -l)" "Book requests ($1)"
}

# A page that links no package for this machine (a 404 page here).
lc_start_maker -fail 404-page
run_until_exit "page without a matching link"
e2e_assert_grep "$LC_VEXD_LOG" "Failed to check for updates: no matching files found for OS: linux and architecture: $arch"
e2e_stop maker

# A newer package whose installer fails: its log's last line is logged, the
# package and the unpacked installer stay, the simulator is untouched.
: >"$LC_VEXD_LOG"
lc_start_maker -versions 1.3-20250101T0900 -fail installer
run_until_exit "failing installer"
package=orvix.1.3-20250101T0900.linux.$arch.tar.gz
e2e_assert_grep "$LC_VEXD_LOG" "Running orvix installer..."
e2e_assert_grep "$LC_VEXD_LOG" "Current working directory: /var/lib/vexd/orvix"
e2e_assert_grep "$LC_VEXD_LOG" "command run and returned this error: exit status 1"
e2e_assert_grep "$LC_VEXD_LOG" "Orvix installation failed: command run and returned this error: exit status 1"
e2e_assert_grep "$LC_VEXD_LOG" "last line of log file: "
e2e_assert_grep "$LC_VEXD_LOG" "ERROR: Orvix 1.3-20250101T0900 installation failed: this package is built to fail"
e2e_assert_grep "$LC_VEXD_LOG" "Failed to check for updates: command run and returned this error: exit status 1"
[[ -f /var/lib/vexd/$package && -x /var/lib/vexd/orvix/linuxinstall.sh ]] ||
  e2e_fail "the package and the unpacked installer should stay after a failed installation"
e2e_assert_eq "version $installed" "$(simulator_version)" "simulator version after a failed installation"
e2e_stop maker

# The package is answered with a 404 page: saved whole, refused as damaged,
# nothing unpacked or run; the next installation removes the leftovers of
# the failed one first.
: >"$LC_VEXD_LOG"
lc_start_maker -versions 1.3-20250101T0900 -fail 404-package
run_until_exit "package answered by an error page"
e2e_assert_grep "$LC_VEXD_LOG" "Failed to check for updates: installer package /var/lib/vexd/$package is damaged: gzip: "
e2e_assert_no_grep "$LC_VEXD_LOG" "Running orvix installer"
e2e_assert_no_grep "$LC_VEXD_LOG" "Shutting down all orvlink instances"
[[ ! -e /var/lib/vexd/orvix ]] || e2e_fail "the earlier installer's leftovers were not removed"
e2e_assert_grep "/var/lib/vexd/$package" "404 Not Found"
e2e_assert_eq "version $installed" "$(simulator_version)" "simulator version after a damaged package"
e2e_stop maker

# A package reply that breaks off half-way: the download fails, nothing runs.
: >"$LC_VEXD_LOG"
lc_start_maker -versions 1.3-20250101T0900 -fail cut-package
run_until_exit "package cut off"
e2e_assert_grep "$LC_VEXD_LOG" "Error: failed to download latest file: failed to save file: "
e2e_assert_no_grep "$LC_VEXD_LOG" "Running orvix installer"
e2e_assert_eq "version $installed" "$(simulator_version)" "simulator version after a cut-off package"
e2e_stop maker

# The installed version listed and the market data answered by a 404 page:
# the daemon starts, downloads the page under a temporary name and refuses
# it as an archive; no retries, since the download itself succeeded. The
# CSV file of an earlier refresh stays as it was, and the page never takes
# the archive's name.
: >"$LC_VEXD_LOG"
echo "Date,Time,Open,High,Low,Close,Volume" >/usr/local/orvix/bin/USDJPY_H1.csv
lc_start_maker -versions "$installed" -fail 404-csv
lc_start_vexd 1
e2e_wait_line "$LC_VEXD_LOG" "Next auto-download for CSV Database update: " 60
e2e_assert_grep "$LC_VEXD_LOG" "failed to extract CSV Database file set: USDJPYdata.tar.gz is damaged: gzip: "
e2e_assert_grep "$LC_VEXD_LOG" "Download error: USDJPYdata.tar.gz is damaged: gzip: "
e2e_assert_no_grep "$LC_VEXD_LOG" "Download error on attempt"
e2e_assert_no_grep "$LC_VEXD_LOG" "Initiating download of Orvix"
[[ ! -e /usr/local/orvix/bin/USDJPYdata.tar.gz ]] || e2e_fail "the error page took the archive's name"
e2e_assert_eq "Date,Time,Open,High,Low,Close,Volume" "$(cat /usr/local/orvix/bin/USDJPY_H1.csv)" \
  "the CSV file of the earlier refresh"
[[ -z $(ls -A /usr/local/orvix/bin | grep -e '\.part$' -e '^\.csv-staging$') ]] ||
  e2e_fail "a temporary file or folder was left behind"
lc_stop_vexd
e2e_pass
