# shellcheck shell=bash
# Helpers of the job-lifecycle scenarios: a dispatcher stand-in with a job
# queue, a daemon that books from it, and looks at what the daemon left on
# disk, at the dispatcher and in its log. Sourced after lib.sh and
# e2e_setup, inside the scenario's namespaces.
#
# Paths: the daemon runs as $LC_VEXD_DIR/vexd with its vexdconf.json5 and
# vexd.log beside it; jobs live in /var/lib/vexd/simulations/<SID>; the
# dispatcher keeps its state in $LC_STATE (request log: $LC_REQUESTS).

LC_VEXD_DIR=$E2E_DIR/vexd
LC_STATE=$E2E_DIR/dispatcher
LC_REQUESTS=$LC_STATE/requests.jsonl
# shellcheck disable=SC2034  # read by the scenarios
LC_VEXD_LOG=$LC_VEXD_DIR/vexd.log
LC_URL=http://127.0.0.1:8250
# The maker's server stand-in: the daemon reads its downloads page at start
# and its market data every morning.
LC_MAKER_URL=http://127.0.0.1:8280
# shellcheck disable=SC2034  # read by the scenarios
LC_SIMS=/var/lib/vexd/simulations

# lc_start_dispatcher [-behaviour COMMAND=BEHAVIOUR]...: the dispatcher
# stand-in on port 8250, and the simulator stand-ins installed.
# shellcheck disable=SC2120  # arguments are optional
lc_start_dispatcher() {
  mkdir -p "$LC_STATE"
  e2e_start dispatcher "$(e2e_bin dispatcher_standin)" -listen 127.0.0.1:8250 -state "$LC_STATE" "$@"
  e2e_wait_port 8250
  e2e_install_standins 1.3-20241021T1621
}

# lc_behaviour JSON: selects dispatcher behaviours, e.g. '{"Book":"503"}'.
lc_behaviour() {
  curl -sS --max-time 10 -o /dev/null -d "$1" "$LC_URL/standin/behaviour" ||
    e2e_fail "could not set dispatcher behaviour $1"
}

# lc_submit FILE: queues FILE with NewSimulation; prints the job's SID.
lc_submit() {
  local name data reply
  name=$(basename "$1")
  data='{"Command":"NewSimulation","Username":"e2e","Data":{"FileContent":"","OriginalFilename":"'$name'","Name":"'$name'","Priority":0,"Description":"","URL":""}}'
  reply=$(curl -sS --max-time 10 -F "data=$data" -F "file=@$1;type=application/octet-stream" \
    "$LC_URL/command") || e2e_fail "NewSimulation of $1 failed"
  e2e_json 'r["SID"]' <<<"$reply"
}

# lc_start_maker [OPTIONS...]: the maker's server stand-in on port 8280
# (under the name "maker"), listing the installed stand-in version unless
# OPTIONS say otherwise (maker_standin -versions, -fail, -delay).
lc_start_maker() {
  e2e_start maker "$(e2e_bin maker_standin)" -listen 127.0.0.1:8280 \
    -bin "$(dirname "$(e2e_bin orvshell)")" "$@"
  e2e_wait_port 8280 60
}

# lc_start_vexd [MAX_SIMULATIONS [OPTION...]]: a copy of the daemon with its
# configuration, started in the foreground of the scenario with OPTIONs
# (e.g. -p). Starts the maker's server stand-in first unless the scenario
# already did. Further settings, as JSON5 members, may be given in
# LC_VEXD_EXTRA.
# shellcheck disable=SC2120  # arguments are optional
lc_start_vexd() {
  [[ -n ${E2E_PID[maker]:-} ]] || lc_start_maker -versions 1.3-20241021T1621
  mkdir -p "$LC_VEXD_DIR"
  cp "$(e2e_bin vexd)" "$LC_VEXD_DIR/vexd"
  cat >"$LC_VEXD_DIR/vexdconf.json5" <<EOF
// written by the $E2E_NAME scenario
{
  DispatcherURL: '$LC_URL',
  MaxSimulations: ${1:-2},
  VexdSimulationsDir: '/var/lib/vexd',
  OrvixServerURL: '$LC_MAKER_URL',
  ${LC_VEXD_EXTRA:-}
}
EOF
  e2e_start vexd "$LC_VEXD_DIR/vexd" "${@:2}"
}

# lc_stop_vexd: SIGTERM; the daemon must end by itself with status 0.
lc_stop_vexd() {
  e2e_stop vexd 20
  e2e_assert_eq 0 "${E2E_STATUS[vexd]}" "exit status of vexd after SIGTERM"
}

# lc_kill_vexd: SIGKILL, as a crash or an OOM kill ends the daemon; its log
# so far moves to vexd.killed-<n>.log and vexd.log starts empty, so that
# waits for lines of the next daemon see only its own.
_LC_KILLS=0
lc_kill_vexd() {
  kill -KILL "$(e2e_pid vexd)"
  e2e_wait_exit vexd 10
  _LC_KILLS=$((_LC_KILLS + 1))
  mv "$LC_VEXD_LOG" "$LC_VEXD_DIR/vexd.killed-$_LC_KILLS.log"
  : >"$LC_VEXD_LOG"  # the next daemon appends to it
}

# lc_assign SID STATE: puts the job into STATE on this machine at the
# dispatcher, as an earlier daemon may have left it.
lc_assign() {
  curl -sS --max-time 10 -o /dev/null --fail-with-body \
    -d '{"SID":'"$1"',"State":'"$2"',"MachineID":"'"$E2E_MACHINE_ID"'"}' "$LC_URL/standin/assign" ||
    e2e_fail "could not put SID $1 into state $2"
}

# lc_run_simulator SID JOB_FILE: starts the launcher on a job in its
# simulation directory, as an earlier daemon did, under the name sim-SID.
lc_run_simulator() {
  local dir=$LC_SIMS/$1
  e2e_start -C "$dir" -o "$dir/sim.log" "sim-$1" /usr/local/orvix/bin/orvshell \
    -c "$dir/$2" -SID "$1" -DISPATCHER "$LC_URL"
}

# lc_state SID: the job's state code at the dispatcher.
lc_state() {
  curl -sS --max-time 10 "$LC_URL/standin/queue" |
    e2e_json "[j['Item']['State'] for j in r['Jobs'] if j['Item']['SID'] == $1][0]"
}

# lc_message SID: the error message the dispatcher keeps for the job.
lc_message() {
  curl -sS --max-time 10 "$LC_URL/standin/queue" |
    e2e_json "[j['Message'] for j in r['Jobs'] if j['Item']['SID'] == $1][0]"
}

_lc_state_is() { [[ $(lc_state "$1") == "$2" ]]; }

# lc_wait_state SID STATE [SECONDS]
lc_wait_state() {
  e2e_wait_until "${3:-60}" "state $2 of SID $1 at the dispatcher" _lc_state_is "$1" "$2"
}

# lc_launcher_pid SID: the pid of the launcher running job SID (empty when none).
lc_launcher_pid() {
  python3 - "$1" <<'PY'
import os, sys
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        with open("/proc/%s/cmdline" % pid, "rb") as f:
            args = f.read().split(b"\0")[:-1]
    except OSError:
        continue
    if args and args[0].endswith(b"/orvshell") and b"-SID" in args:
        if args[args.index(b"-SID") + 1] == sys.argv[1].encode():
            print(pid)
            break
PY
}

_lc_has_launcher() { [[ -n $(lc_launcher_pid "$1") ]]; }

# lc_wait_launcher SID: waits for the launcher of SID; prints its pid.
lc_wait_launcher() {
  e2e_wait_until 30 "the launcher of SID $1" _lc_has_launcher "$1"
  lc_launcher_pid "$1"
}

# lc_args PID: the process's arguments, one per line.
lc_args() { tr '\0' '\n' <"/proc/$1/cmdline"; }

# lc_requests PYTHON_PREDICATE: request-log records (compact JSON, one a line).
lc_requests() { e2e_json_lines "$LC_REQUESTS" "$1"; }

# lc_results_members SID: the members of the archive the dispatcher stored.
lc_results_members() {
  tar -tzf "$LC_STATE/results/$1/results.tar.gz" | xargs
}
