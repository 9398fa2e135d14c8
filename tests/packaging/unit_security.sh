#!/usr/bin/env bash
# vexd.service as the package ships it: `systemd-analyze verify` reports
# nothing, the offline exposure score of `systemd-analyze security` is at
# most 4.5, and none of the settings that would break the simulators or the
# installer has crept in. Exit 77 (skipped) where systemd-analyze is not
# installed.
# Arguments: <unit file> <built vexd> <folder of the manual pages>
set -euo pipefail
unit=$1
vexd=$2
man_pages=$3
max_score=4.5

fail() {
  echo "unit_security: FAIL: $*" >&2
  exit 1
}

if ! command -v systemd-analyze >/dev/null; then
  echo "unit_security: SKIP: systemd-analyze is not installed (scripts/install-deps installs systemd)" >&2
  exit 77
fi
[[ -f $unit ]] || fail "no unit at $unit"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# verify checks that ExecStart names an executable. The unit names the
# installed path, which this machine need not have; the copy that is
# checked names the built program instead and is otherwise the same.
installed=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
[[ -n $installed ]] || fail "$unit has no ExecStart="
awk -v from="ExecStart=$installed" -v to="ExecStart=$vexd" \
  'index($0, from) == 1 { $0 = to substr($0, length(from) + 1) } { print }' \
  "$unit" >"$dir/vexd.service"

# verify also looks up Documentation=man:vexd(8) with man(1): the pages
# are found in the source tree as they will be installed.
mkdir -p "$dir/man/man8" "$dir/man/man1"
cp "$man_pages/vexd.8" "$dir/man/man8/"
cp "$man_pages/vkc.1" "$dir/man/man1/"

rc=0
MANPATH=$dir/man systemd-analyze verify "$dir/vexd.service" >"$dir/verify.txt" 2>&1 || rc=$?
if ((rc != 0)) || [[ -s $dir/verify.txt ]]; then
  cat "$dir/verify.txt" >&2
  fail "systemd-analyze verify: exit status $rc, output above"
fi

systemd-analyze security --offline=true "$dir/vexd.service" >"$dir/security.txt" 2>&1 || true
score=$(sed -n 's/^→ Overall exposure level for vexd\.service: \([0-9.]*\) .*/\1/p' "$dir/security.txt")
if [[ -z $score ]]; then
  cat "$dir/security.txt" >&2
  fail "systemd-analyze security printed no overall exposure level"
fi
if ! awk -v s="$score" -v m="$max_score" 'BEGIN { exit !(s <= m) }'; then
  grep '✗' "$dir/security.txt" >&2 || true
  fail "exposure score $score is above $max_score (the settings that add to it are above)"
fi

# Settings that would raise the score but break what the daemon runs.
# Each line: the pattern of a directive line, a blank, why it stays out.
while read -r pattern why; do
  if grep -Eq "^$pattern" "$unit"; then
    fail "$unit sets $pattern: $why"
  fi
done <<'TABLE'
PrivateTmp=(yes|true|on|1) simulators that outlive a stop would lose their /tmp
MemoryDenyWriteExecute=(yes|true|on|1) simulators may generate code at run time
ProtectSystem=(strict|full|yes|true|on|1) the installer writes /usr/local/orvix
(User|DynamicUser)= the daemon installs the simulator as root
TABLE

echo "unit_security: verify clean, exposure score $score (at most $max_score)"
