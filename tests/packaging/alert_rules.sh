#!/usr/bin/env bash
# The Prometheus alert rules that the package ships: promtool reads them
# without complaint and they fire, or stay silent, as each case of the
# rules test file expects. Exit 77 (skipped) where promtool is not
# installed.
# Arguments: <folder holding vexd-alerts.yml and vexd-alerts.test.yml>
set -euo pipefail
cd "$1"

if ! command -v promtool >/dev/null; then
  echo "alert_rules: SKIP: promtool is not installed (scripts/install-deps installs prometheus)" >&2
  exit 77
fi
promtool check rules vexd-alerts.yml
promtool test rules vexd-alerts.test.yml
