#!/bin/sh
# Installs the simulator stand-ins (simulator, orvshell, orvlink) into
# PREFIX/bin, the layout the daemon runs them from, and records VERSION as
# the version that "simulator -v" reports.
#
#   install-standins.sh PREFIX VERSION [FROM]
#
# FROM is the folder holding the built programs; by default the folder of
# this script (the build folder, or the unpacked installer package).
set -eu

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: install-standins.sh PREFIX VERSION [FROM]" >&2
  exit 2
fi
prefix=$1
version=$2
from=${3:-$(dirname "$0")}

mkdir -p "$prefix/bin"
for prog in simulator orvshell orvlink; do
  # install(1) unlinks the old file first, so a running copy is no obstacle.
  install -m 0755 "$from/$prog" "$prefix/bin/$prog"
  echo "installed $prefix/bin/$prog"
done
# Renamed into place: a version query never reads a half-written file.
printf '%s\n' "$version" >"$prefix/bin/VERSION.tmp"
mv -f "$prefix/bin/VERSION.tmp" "$prefix/bin/VERSION"
echo "installed $prefix/bin/VERSION ($version)"
