#!/usr/bin/env bash
# A whole Velk pool on this machine, in private namespaces: the dispatcher
# stand-in, the simulator stand-ins, the maker's server stand-in and vexd. Two jobs (a JSON5 file and a
# package) are submitted with vkc and travel to Archived. Called by
# scripts/demo with the built programs as NAME=PATH arguments; with
# VELK_DEMO_KEEP=1 the pool stays up until Ctrl-C.
# shellcheck source=../tests/e2e/lib.sh
source "$(dirname "$0")/../tests/e2e/lib.sh"
E2E_NAME=demo
e2e_setup "$@"
# shellcheck source=../tests/e2e/lifecycle_lib.sh
source "$(dirname "$0")/../tests/e2e/lifecycle_lib.sh"

vkc=$(e2e_bin vkc)
say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

say "Starting the dispatcher stand-in on 127.0.0.1:8250 and installing the simulator stand-ins"
lc_start_dispatcher

e2e_private_account_home
echo "{ DispatcherHost: '$LC_URL/' }" >"$HOME/.vkcrc"

cat >demo.json5 <<'JOB'
// A JSON5 simulation file; the stand-in simulator runs for 30 seconds.
{
  SimulationName: 'USDJPY carry study',
  Standin: {RunSeconds: 30, TellDispatcher: true},
}
JOB
mkdir -p pkg/data
cat >pkg/config.json5 <<'JOB'
{ SimulationName: 'USDJPY breakout package', Standin: {RunSeconds: 20, TellDispatcher: true} }
JOB
printf 'date,open,high,low,close\n2024-10-21,149.5,150.1,149.2,149.9\n' >pkg/data/orvixdb.csv
tar -C pkg -czf breakout.tar.gz config.json5 data

say "Submitting a JSON5 job and a package job:  vkc -action add -file ..."
"$vkc" -action add -file demo.json5
"$vkc" -action add -file breakout.tar.gz

say "Starting the maker's server stand-in on 127.0.0.1:8280 (downloads page, market data)"
lc_start_maker -versions 1.3-20241021T1621

say "Starting vexd (MaxSimulations 2; it books one job now)"
lc_start_vexd 2
e2e_wait_until 30 "the first job to run" _lc_state_is 1 2

say "The active queue while the first job runs:  vkc -action list"
"$vkc" -action list

say "The daemon's own status through its control API:  vkc -action vexd-status"
"$vkc" -action vexd-status

say "Pausing and resuming booking:  vkc -action vexd-pause, then vkc -action vexd-resume"
"$vkc" -action vexd-pause
"$vkc" -action vexd-resume

say "The status view of job 1 (typed into the vkc shell as: sid 1)"
printf 'sid 1\nexit\n' | "$vkc" | sed -n '/┏/,/┛/p'

say "Killing vexd with SIGKILL while job 1 runs, as a crash would"
sim_pid=$(lc_launcher_pid 1)
lc_kill_vexd
echo "vexd is gone; the simulator of job 1 still runs (pid $sim_pid):"
ps -o pid,pgid,etime,args -p "$sim_pid" | sed 's/^/    /'

say "Starting vexd again: it asks the dispatcher for this machine's jobs and re-attaches job 1"
lc_start_vexd 2
e2e_wait_line "$LC_VEXD_LOG" "Finished RebuildSimulatorList" 30
grep -E 'dispatcher reports|Found simulation|RECOVER|CONNECTED|connected with running|Finished Rebuild' \
  "$LC_VEXD_LOG" | sed 's/^/    /'

say "Waiting for both jobs to be archived (the new vexd books job 2 at once)"
e2e_wait_until 60 "job 2 to run" _lc_state_is 2 2
"$vkc" -action list
lc_wait_state 1 4 60
lc_wait_state 2 4 120

say "The completed queue:  vkc -action done"
"$vkc" -action done

say "Results stored by the dispatcher stand-in"
for sid in 1 2; do
  echo "SID $sid: $LC_STATE/results/$sid/results.tar.gz"
  tar -tvzf "$LC_STATE/results/$sid/results.tar.gz" | sed 's/^/    /'
done

if [[ -n ${VELK_DEMO_KEEP:-} ]]; then
  say "The pool keeps running in private namespaces. From another terminal, as root:"
  echo "  sudo nsenter --target \$(pgrep -f 'dispatcher_standin -listen 127.0.0.1:8250' | head -n 1) \\"
  echo "       --net --mount env HOME=$HOME $vkc"
  echo "vexd's log: $LC_VEXD_LOG    dispatcher state: $LC_STATE"
  echo "Press Ctrl-C here to stop the pool."
  trap 'exit 0' INT TERM
  while :; do sleep 3600; done
fi

say "Stopping vexd and the stand-ins"
lc_stop_vexd
e2e_pass
