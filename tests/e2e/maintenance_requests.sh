#!/usr/bin/env bash
# The update and the market-data refresh as control requests run them
# (forced installation, refresh on request), through the daemon's own code
# in a driver program: the installed version listed is left alone without
# force and reinstalled with it; a forced installation is refused while a
# simulation runs and leaves the installation pending; a data server that
# is down costs 4 attempts and no tar run; a failing installer leaves the
# working directory as it was; installations and refreshes started all at
# once share one job per kind and never overlap at the server.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
source "$(dirname "$0")/lifecycle_lib.sh"

driver=$(e2e_bin vexd_maintenance_driver)
arch=$(uname -m)
[[ $arch == aarch64 ]] && arch=arm64
installed=1.3-20241021T1621
e2e_install_standins "$installed"
mkdir -p /var/lib/vexd

conf() {  # FILE SERVER_URL
  cat >"$1" <<EOF2
{ VexdSimulationsDir: '/var/lib/vexd', OrvixServerURL: '$2' }
EOF2
}
conf maker.json5 "$LC_MAKER_URL"
conf down.json5 http://127.0.0.1:8299

# drive NAME CONF ACTION...: runs the driver; its output in NAME.out, its log in logs/NAME.log.
drive() {
  local name=$1 config=$2
  shift 2
  "$driver" -conf "$config" -log "logs/$name.log" "$@" >"$name.out" 2>&1 ||
    e2e_fail "driver $name failed: $(cat "$name.out")"
}
served() { curl -sS --max-time 10 "$LC_MAKER_URL/standin/stats" | e2e_json "r['$1']"; }

# The data server is down: four attempts, the last cause returned, no tar.
drive down down.json5 sync
e2e_assert_grep down.out "sync: error: failed to download file: "
e2e_assert_grep down.out "connect: connection refused"
for n in 1 2 3 4; do e2e_assert_grep logs/down.log "Download error on attempt $n: failed to download file: "; done
e2e_assert_eq 4 "$(grep -c 'Download error on attempt' logs/down.log)" "download attempts"
e2e_assert_grep logs/down.log "Failed to download USDJPYdata.tar.gz after 4 retries: failed to download file: "
e2e_assert_no_grep logs/down.log "failed to extract CSV Database file set"

lc_start_maker -versions "$installed" -delay 300

# Only the installed version listed: nothing without force, a reinstall
# with force.
drive plain maker.json5 install
e2e_assert_grep plain.out "install: ok"
e2e_assert_no_grep logs/plain.log "Initiating download"
e2e_assert_no_grep logs/maker.log "GET /downloads/orvix."
drive forced maker.json5 install-force
e2e_assert_grep forced.out "install-force: ok"
e2e_assert_grep logs/forced.log "Initiating download of Orvix $installed"
e2e_assert_grep logs/forced.log "****   New ORVIX version installed: $installed"
e2e_assert_grep logs/maker.log "GET /downloads/orvix.$installed.linux.$arch.tar.gz 200"
e2e_assert_grep forced.out "pending=false version=$installed"

# A forced installation while a simulation runs is refused and leaves the
# installation pending; nothing is downloaded.
packages_before=$(grep -c "GET /downloads/orvix." logs/maker.log)
drive busy maker.json5 busy install-force
e2e_assert_grep busy.out "install-force: error: cannot install now because there is at least one simulation running"
e2e_assert_grep busy.out "pending=true"
e2e_assert_eq "$packages_before" "$(grep -c "GET /downloads/orvix." logs/maker.log)" "package downloads"

# A refresh on request.
drive sync maker.json5 sync
e2e_assert_grep sync.out "sync: ok"
e2e_assert_eq 481 "$(wc -l </usr/local/orvix/bin/USDJPY_H1.csv)" "market data lines"

# Three forced installations and three refreshes, all started at once: the
# requests of one kind share one job (each reply takes 0.3 s to start, so
# the later ones come while the first runs or waits) and all six succeed
# with its outcome; the installation and the refresh take turns, so the
# server never serves two downloads at the same time.
served_before=$(served Served)
drive together maker.json5 together 3
e2e_assert_eq 3 "$(grep -c '^install-force: ok' together.out)" "forced installations that succeeded"
e2e_assert_eq 3 "$(grep -c '^sync: ok' together.out)" "refreshes that succeeded"
e2e_assert_eq 1 "$(grep -c 'New ORVIX version installed' logs/together.log)" "installations logged"
e2e_assert_eq 3 "$(($(served Served) - served_before))" "downloads served (page and package of the installation, archive of the refresh)"
e2e_assert_eq 1 "$(served MaxInFlight)" "most downloads served at the same time"
e2e_stop maker

# A failing installer: the error and the log's last line, and the driver's
# working directory as it was.
lc_start_maker -versions "$installed" -fail installer
drive failing maker.json5 install-force
e2e_assert_grep failing.out "install-force: error: command run and returned this error: exit status 1"
e2e_assert_grep logs/failing.log "last line of log file: "
e2e_assert_grep logs/failing.log "installation failed: this package is built to fail"
e2e_assert_grep failing.out "cwd=$E2E_DIR"
e2e_pass
