#!/bin/sh
# Installer of an Orvix stand-in package. The package unpacks to a folder
# "orvix" holding this script, VERSION, the stand-in programs and
# install-standins.sh; the daemon runs "./linuxinstall.sh -v" in that folder.
# It installs into /usr/local/orvix and logs to orvixinstall.log beside the
# orvix folder, whose last line the daemon reports when this fails. A file
# FAIL_INSTALL in the folder (put there by maker_standin -fail installer)
# makes it fail with status 1 before it installs anything.
set -u

here=$(cd "$(dirname "$0")" && pwd)
log="$here/../orvixinstall.log"
prefix=/usr/local/orvix
verbose=0
[ "${1:-}" = "-v" ] && verbose=1
version=$(cat "$here/VERSION")

say() {
  printf '%s %s\n' "$(date '+%Y/%m/%d %H:%M:%S')" "$*" >>"$log"
  [ "$verbose" = 1 ] && echo "linuxinstall: $*"
  return 0
}

: >"$log"
say "Orvix $version installation started in $here"
if [ -e "$here/FAIL_INSTALL" ]; then
  say "ERROR: Orvix $version installation failed: this package is built to fail"
  exit 1
fi
if ! "$here/install-standins.sh" "$prefix" "$version" "$here" >>"$log" 2>&1; then
  say "ERROR: Orvix $version installation failed: could not install into $prefix"
  exit 1
fi
say "Orvix $version installed into $prefix"
