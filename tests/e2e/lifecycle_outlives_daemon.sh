#!/usr/bin/env bash
# A launched simulator holds nothing of the daemon: only descriptors 0, 1
# and 2 (stdin /dev/null, stdout and stderr its sim.log), a process group of
# its own, no blocked signals; and it keeps running, still answering on its
# status port, when the daemon stops.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
source "$(dirname "$0")/lifecycle_lib.sh"

lc_start_dispatcher
printf '{SimulationName: "long", Standin: {RunSeconds: 300, FinishFile: "finish"}}\n' >long.json5
sid=$(lc_submit long.json5)
dir=$LC_SIMS/$sid

lc_start_vexd
pid=$(lc_wait_launcher "$sid")
e2e_wait_line "$LC_VEXD_LOG" "found running simulator for SID $sid" 30

# What the launcher found open when it started, and what it holds now.
e2e_assert_eq "$(printf '%s\n' "0 /dev/null" "1 $dir/sim.log" "2 $dir/sim.log")" \
  "$(cat "$dir/standin-fds.log")" "descriptors the launcher inherited"
vexd_pid=$(e2e_pid vexd)
e2e_assert_eq "$pid" "$(awk '{print $5}' "/proc/$pid/stat")" "process group of the launcher"
[[ $(awk '{print $5}' "/proc/$vexd_pid/stat") != "$pid" ]] || e2e_fail "the daemon shares its group"
e2e_assert_eq 0000000000000000 "$(awk '/^SigBlk:/ {print $2}' "/proc/$pid/status")" \
  "signals blocked in the launcher"

lc_stop_vexd
sleep 1
[[ -d /proc/$pid ]] || e2e_fail "the launcher ended with the daemon"
e2e_assert_eq "$sid" "$(curl -sS --max-time 5 http://127.0.0.1:8090/status | e2e_json 'r["SID"]')" \
  "SID on the status port after the daemon stopped"
[[ -d $dir ]] || e2e_fail "the simulation directory went with the daemon"

touch "$dir/finish"
# shellcheck disable=SC2317  # called through e2e_wait_until
ended() {  # PID: gone, or a zombie not yet reaped by the namespace's first process
  [[ ! -e /proc/$1/stat || $(awk '{print $3}' "/proc/$1/stat") == Z ]]
}
e2e_wait_until 20 "the launcher to end" ended "$pid"
e2e_pass
