#!/usr/bin/env bash
# The Debian packages as they ship: scripts/package builds velk-vexd and
# velk-vkc (a Release build with Debian's hardening flags, in a build
# directory of its own that later runs reuse), checks the programs' hardening
# and runs lintian; dpkg then installs, upgrades, removes and purges them in
# a private root (overlays over /usr, /etc and /var, an empty /run), so the
# host's files and package database stay as they were. systemd is stood in
# for by stubs of deb-systemd-helper, deb-systemd-invoke and systemctl that
# log their calls: the daemon must not be started while it has no
# configuration. Exit 77 when a packaging tool is missing.
# Arguments: build=<build directory for the packages>
source "$(dirname "$0")/lib.sh"
for tool in cmake cpack dpkg dpkg-buildflags dpkg-deb dpkg-shlibdeps gzip lintian readelf; do
  if ! command -v "$tool" >/dev/null; then
    echo "e2e: SKIP $E2E_NAME: $tool is not installed (scripts/install-deps)" >&2
    exit 77
  fi
done
e2e_setup "$@"

build=${E2E_BIN[build]:?no build=<build directory> argument}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

VELK_PACKAGE_BUILD_DIR=$build "$source_dir/scripts/package" >logs/package.log 2>&1 ||
  e2e_fail "scripts/package failed (logs/package.log)"
# scripts/package fails on an unhardened program or a lintian tag; that it
# got to its checks at all is shown by their lines.
e2e_assert_grep logs/package.log "check-hardening: $build/debs/unpacked/usr/lib/vexd/vexd: PIE, RELRO, BIND_NOW"
e2e_assert_grep logs/package.log "check-hardening: $build/debs/unpacked/usr/bin/vkc: PIE, RELRO, BIND_NOW"
e2e_assert_grep logs/package.log "package: lintian found nothing unexplained"
vexd_deb=$(echo "$build"/debs/velk-vexd_*.deb)
vkc_deb=$(echo "$build"/debs/velk-vkc_*.deb)
[[ -f $vexd_deb && -f $vkc_deb ]] || e2e_fail "scripts/package made no velk-vexd and velk-vkc packages"
e2e_assert_eq "velk-vexd velk-vkc" "$(dpkg-deb -f "$vexd_deb" Package) $(dpkg-deb -f "$vkc_deb" Package)" \
  "package names"
# The listing is read whole first: grep -q would stop reading early and
# kill dpkg-deb's tar with SIGPIPE.
dpkg-deb -c "$vexd_deb" >vexd-contents.txt
e2e_assert_grep vexd-contents.txt "./usr/lib/vexd/vexdconf.json5 -> /etc/vexd/vexdconf.json5"
e2e_assert_no_grep vexd-contents.txt "./etc/vexd/vexdconf.json5 "

# The private root: every write of dpkg and the maintainer scripts lands in
# tmpfs layers of this scenario.
mkdir -p root
mount -t tmpfs velk-e2e-root root
for dir in usr etc var; do
  mkdir -p "root/$dir/upper" "root/$dir/work"
  mount -t overlay velk-e2e-pkg \
    -o "lowerdir=/$dir,upperdir=$E2E_DIR/root/$dir/upper,workdir=$E2E_DIR/root/$dir/work" "/$dir"
done
mount -t tmpfs velk-e2e-run /run
mkdir -p /run/systemd/system  # as if systemd ran: the scripts then talk to it

calls=$E2E_DIR/systemd-calls.log
mkdir -p stubs
for stub in deb-systemd-helper deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>%s\n' "$stub" "$calls" >"stubs/$stub"
  chmod +x "stubs/$stub"
done
export PATH=$E2E_DIR/stubs:$PATH
: >"$calls"

dpkg -i "$vexd_deb" "$vkc_deb" >logs/dpkg-install.log 2>&1 || e2e_fail "dpkg -i failed"
for p in velk-vexd velk-vkc; do
  e2e_assert_eq "install ok installed" "$(dpkg-query -W -f='${Status}' "$p")" "status of $p"
done
e2e_assert_grep logs/dpkg-install.log "vexd is not started: it needs /etc/vexd/vexdconf.json5."
e2e_assert_grep "$calls" "deb-systemd-helper enable vexd.service"
e2e_assert_no_grep "$calls" "deb-systemd-invoke"

# Where the files are.
[[ -x /usr/lib/vexd/vexd && -x /usr/bin/vkc ]] || e2e_fail "the programs are not installed"
e2e_assert_eq "../lib/vexd/vexd" "$(readlink /usr/sbin/vexd)" "/usr/sbin/vexd"
e2e_assert_eq "/var/log/vexd/vexd.log" "$(readlink /usr/lib/vexd/vexd.log)" "vexd.log link"
[[ -d /etc/vexd && -d /var/log/vexd && -d /var/lib/vexd ]] || e2e_fail "directories missing"
unit=/lib/systemd/system/vexd.service
e2e_assert_grep "$unit" "ExecStart=/usr/lib/vexd/vexd \$VEXD_OPTS"
e2e_assert_grep "$unit" "EnvironmentFile=-/etc/default/vexd"
e2e_assert_grep "$unit" "Documentation=man:vexd(8)"
e2e_assert_grep "$unit" "NoNewPrivileges=yes"
e2e_assert_grep /etc/default/vexd 'VEXD_OPTS=""'
e2e_assert_grep /var/lib/dpkg/info/velk-vexd.conffiles "/etc/default/vexd"
[[ -s /usr/share/vexd/prometheus/vexd-alerts.yml ]] || e2e_fail "the alert rules are not installed"
e2e_assert_grep "$unit" "ConditionPathExists=/etc/vexd/vexdconf.json5"
e2e_assert_grep "$unit" "KillMode=process"
e2e_assert_grep /etc/logrotate.d/vexd "/var/log/vexd/vexd.log {"
e2e_assert_grep /var/lib/dpkg/info/velk-vexd.conffiles "/etc/logrotate.d/vexd"
cmp -s /usr/share/bash-completion/completions/vkc "$(dirname "$0")/../../packaging/vkc.bash-completion" ||
  e2e_fail "the installed bash completion differs from packaging/vkc.bash-completion"
for page in /usr/share/man/man8/vexd.8.gz /usr/share/man/man1/vkc.1.gz; do
  gzip -t "$page" || e2e_fail "$page is not a gzip file"
done
[[ -s /usr/share/vexd/vexdconf.json5.sample && -s /usr/share/doc/velk-vkc/copyright ]] ||
  e2e_fail "sample or copyright missing"

# The programs as installed are hardened (the stripped ones, too).
"$source_dir/packaging/check-hardening" /usr/lib/vexd/vexd /usr/bin/vkc >logs/hardening.log 2>&1 ||
  e2e_fail "an installed program is not hardened (logs/hardening.log)"

# The programs run from the package; -v writes no log.
e2e_assert_eq "Velk Vexd version: " "$(/usr/sbin/vexd -v | cut -c1-19)" "vexd -v"
e2e_assert_eq "Velk Vkc version: " "$(vkc -v | cut -c1-18)" "vkc -v"
[[ ! -e /var/log/vexd/vexd.log ]] || e2e_fail "vexd -v wrote a log"

# The links reach the real files: without a configuration the daemon stops
# at start-up and says so in /var/log/vexd/vexd.log; with a malformed one it
# names the file's own error.
rc=0
/usr/sbin/vexd >logs/vexd-noconf.log 2>&1 || rc=$?
e2e_assert_eq 1 "$rc" "exit status of vexd without a configuration"
e2e_assert_grep /var/log/vexd/vexd.log "Failed to load configuration: "
e2e_assert_grep /var/log/vexd/vexd.log "no such file or directory"
echo "{ MaxSimulations: 'two' }" >/etc/vexd/vexdconf.json5
rc=0
/usr/sbin/vexd >logs/vexd-badconf.log 2>&1 || rc=$?
e2e_assert_eq 1 "$rc" "exit status of vexd with a malformed configuration"
e2e_assert_grep /var/log/vexd/vexd.log "MaxSimulations"

# With a configuration in place, installing again (an upgrade to dpkg)
# restarts the daemon and keeps the operator's options.
echo 'VEXD_OPTS="-p"' >/etc/default/vexd
: >"$calls"
dpkg -i "$vexd_deb" >logs/dpkg-upgrade.log 2>&1 ||
  e2e_fail "dpkg -i over the installed package failed"
e2e_assert_grep "$calls" "deb-systemd-invoke restart vexd.service"
e2e_assert_no_grep logs/dpkg-upgrade.log "vexd is not started"
e2e_assert_eq 'VEXD_OPTS="-p"' "$(cat /etc/default/vexd)" "/etc/default/vexd after an upgrade"

# Removing keeps the configuration, the log and the simulations.
mkdir -p /var/lib/vexd/simulations/7
echo results >/var/lib/vexd/simulations/7/finrep.csv
: >"$calls"
dpkg -r velk-vexd >logs/dpkg-remove.log 2>&1 || e2e_fail "dpkg -r velk-vexd failed"
e2e_assert_grep "$calls" "deb-systemd-invoke stop vexd.service"
e2e_assert_eq "deinstall ok config-files" "$(dpkg-query -W -f='${Status}' velk-vexd)" "status after removal"
[[ ! -e /usr/lib/vexd/vexd && ! -e $unit ]] || e2e_fail "the program or the unit is left after removal"
[[ -f /etc/vexd/vexdconf.json5 && -f /var/log/vexd/vexd.log ]] ||
  e2e_fail "removal took the configuration or the log"
[[ -f /var/lib/vexd/simulations/7/finrep.csv ]] || e2e_fail "removal took the simulations"
[[ -f /etc/logrotate.d/vexd && -f /etc/default/vexd ]] || e2e_fail "removal took a conffile"

# Purging takes the configuration and the log, never the simulations.
dpkg -P velk-vexd >logs/dpkg-purge.log 2>&1 || e2e_fail "dpkg -P velk-vexd failed"
[[ ! -e /etc/vexd && ! -e /var/log/vexd && ! -e /etc/logrotate.d/vexd && ! -e /etc/default/vexd ]] ||
  e2e_fail "purge left configuration or log behind"
[[ -f /var/lib/vexd/simulations/7/finrep.csv ]] || e2e_fail "purge took the simulations"
e2e_assert_grep "$calls" "deb-systemd-helper purge vexd.service"

dpkg -r velk-vkc >logs/dpkg-remove-vkc.log 2>&1 || e2e_fail "dpkg -r velk-vkc failed"
[[ ! -e /usr/bin/vkc ]] || e2e_fail "vkc is left after removal"
e2e_pass
