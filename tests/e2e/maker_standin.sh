#!/usr/bin/env bash
# The maker's server stand-in walked through the way the daemon uses it:
# the downloads page read with the daemon's pattern, the newest package
# downloaded, unpacked and installed over an older simulator, the market
# data fetched and unpacked; then each selectable failure.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"

maker=$(e2e_bin maker_standin)
standins=$(dirname "$(e2e_bin orvshell)")
base=/var/lib/vexd
bin=/usr/local/orvix/bin

start_maker() {  # NAME PORT [OPTIONS...]
  local name=$1 port=$2
  shift 2
  e2e_start "$name" "$maker" -listen "127.0.0.1:$port" -bin "$standins" "$@"
  e2e_wait_port "$port" 60
}

# The package names of the page for one processor word, in page order, by
# the pattern the daemon scans with.
package_names() {  # PAGE ARCH
  grep -oE "href=\"orvix\.[0-9]+\.[0-9]+-[0-9]+T[0-9]+\.linux\.$2\.tar\.gz\"" "$1" |
    sed -e 's/^href="//' -e 's/"$//'
}

http_code() {  # URL OUTPUT
  curl -sS --max-time 30 -o "$2" -w '%{http_code}' "$1"
}

simulator_version() { "$bin/simulator" -v | sed 's/.*version //'; }

e2e_install_standins 1.3-20240101T0000
start_maker maker 8280 -versions 1.3-20240101T0000,1.3-20241021T1621
url=http://127.0.0.1:8280

# The page lists both versions for both processors, in the given order.
e2e_assert_eq 200 "$(http_code "$url/downloads/" page.html)" "status of the downloads page"
e2e_assert_eq "orvix.1.3-20240101T0000.linux.x86_64.tar.gz orvix.1.3-20241021T1621.linux.x86_64.tar.gz" \
  "$(package_names page.html x86_64 | xargs)" "x86_64 packages on the page"
e2e_assert_eq "orvix.1.3-20240101T0000.linux.arm64.tar.gz orvix.1.3-20241021T1621.linux.arm64.tar.gz" \
  "$(package_names page.html arm64 | xargs)" "arm64 packages on the page"

# Install the last listed package as the daemon does: download it next to
# the simulations, unpack it there, run orvix/linuxinstall.sh -v inside.
name=$(package_names page.html x86_64 | tail -n 1)
e2e_assert_eq 200 "$(http_code "$url/downloads/$name" "$base/$name")" "status of $name"
tar xfz "$base/$name" -C "$base"
(cd "$base/orvix" && ./linuxinstall.sh -v) >>logs/installer.log 2>&1 ||
  e2e_fail "linuxinstall.sh failed (logs/installer.log)"
e2e_assert_eq 1.3-20241021T1621 "$(simulator_version)" "simulator version after installation"
e2e_assert_grep <(tail -n 1 "$base/orvixinstall.log") "Orvix 1.3-20241021T1621 installed into /usr/local/orvix"

arm=$(package_names page.html arm64 | head -n 1)
e2e_assert_eq 200 "$(http_code "$url/downloads/$arm" arm.tar.gz)" "status of $arm"
e2e_assert_grep <(tar tzf arm.tar.gz) "orvix/linuxinstall.sh"
e2e_assert_eq 404 "$(http_code "$url/downloads/orvix.9.9-1T1.linux.x86_64.tar.gz" /dev/null)" \
  "status of an unlisted package"

# Market data, fetched and unpacked into the simulator's program folder.
e2e_assert_eq 200 "$(http_code "$url/csv/USDJPYdata.tar.gz" "$bin/USDJPYdata.tar.gz")" \
  "status of the market data"
tar xfz "$bin/USDJPYdata.tar.gz" -C "$bin"
e2e_assert_eq "Date,Time,Open,High,Low,Close,Volume" "$(head -n 1 "$bin/USDJPY_H1.csv")" \
  "market data header"
e2e_assert_eq 481 "$(wc -l <"$bin/USDJPY_H1.csv")" "market data lines"

# Stopping removes the packages it built under TMPDIR.
e2e_stop maker
e2e_assert_eq 0 "${E2E_STATUS[maker]}" "exit status of maker_standin on SIGTERM"
e2e_assert_eq "" "$(ls "$TMPDIR")" "what maker_standin left in TMPDIR"

# A failing installer: status 1, its reason as the log's last line, and the
# installed simulator untouched.
start_maker failing 8281 -versions 1.3-20250101T0900 -fail "installer|404-csv"
url=http://127.0.0.1:8281
name=orvix.1.3-20250101T0900.linux.x86_64.tar.gz
rm -rf "$base/orvix"
e2e_assert_eq 200 "$(http_code "$url/downloads/$name" "$base/$name")" "status of $name"
tar xfz "$base/$name" -C "$base"
rc=0
(cd "$base/orvix" && ./linuxinstall.sh -v) >>logs/installer.log 2>&1 || rc=$?
e2e_assert_eq 1 "$rc" "exit status of the failing installer"
e2e_assert_grep <(tail -n 1 "$base/orvixinstall.log") "ERROR: Orvix 1.3-20250101T0900 installation failed"
e2e_assert_eq 1.3-20241021T1621 "$(simulator_version)" "simulator version after a failed installation"

# Market data answered with a 404 page: saved like an archive, tar refuses it.
e2e_assert_eq 404 "$(http_code "$url/csv/USDJPYdata.tar.gz" csv404.tar.gz)" "status of the market data"
e2e_assert_grep csv404.tar.gz "404 Not Found"
! tar xfz csv404.tar.gz -C "$TMPDIR" 2>/dev/null || e2e_fail "tar unpacked a 404 page"

# The page and the packages can be missing too.
start_maker missing 8282 -fail 404-page,404-package
e2e_assert_eq 404 "$(http_code http://127.0.0.1:8282/downloads/ /dev/null)" "status of a missing page"
e2e_assert_eq 404 \
  "$(http_code http://127.0.0.1:8282/downloads/orvix.1.3-20241021T1621.linux.x86_64.tar.gz /dev/null)" \
  "status of a missing package"

# Version texts outside the package name form are refused at start.
rc=0
"$maker" -versions 1.2.0 -bin "$standins" 2>logs/usage.log || rc=$?
e2e_assert_eq 2 "$rc" "exit status for -versions 1.2.0"
e2e_assert_grep logs/usage.log "1.2.0 is not of the form"

e2e_pass
