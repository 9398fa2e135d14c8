#!/usr/bin/env bash
# The launcher stand-in's failures, each chosen by the job's "Standin"
# object: a fatal error with no status port, a crash without results, a late
# status port, a configuration it cannot read, and no free port at all.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"

e2e_install_standins 1.3-20241021T1621
bin=/usr/local/orvix/bin

# run_job SID JSON5: lays out the job and starts the launcher on it, as the
# daemon does; nothing listens on the dispatcher URL.
run_job() {
  local dir=$E2E_DIR/sims/$1
  mkdir -p "$dir"
  printf '%s\n' "$2" >"$dir/job.json5"
  e2e_start -C "$dir" -o "$dir/sim.log" "sim$1" "$bin/orvshell" -c "$dir/job.json5" \
    -SID "$1" -DISPATCHER http://127.0.0.1:8250
}

no_status_port() {
  local port
  for port in {8090..8100}; do
    ! e2e_port_open "$port" || e2e_fail "something listens on status port $port"
  done
}

no_results() {  # SID
  [[ ! -e sims/$1/finrep.csv && ! -e sims/$1/simstats.csv ]] ||
    e2e_fail "SID $1 left result files: $(ls "sims/$1")"
}

# Fatal error, never answering: the daemon then reads the line after the
# marker in sim.log as the error text.
run_job 61 "{Standin: {RunSeconds: 2, FatalError: true, NeverListen: true,
  FatalMessage: 'optimizer diverged in generation 2', TellDispatcher: false}}"
e2e_wait_line sims/61/sim.log "not listening for status requests"
no_status_port
e2e_wait_exit sim61 15
e2e_assert_eq 1 "${E2E_STATUS[sim61]}" "exit status after a fatal error"
e2e_assert_eq "optimizer diverged in generation 2" \
  "$(awk 'found { print; exit } index($0, "**** FATAL ERROR ****") { found = 1 }' sims/61/sim.log)" \
  "line after the fatal-error marker"
no_results 61

# A crash: answers while it runs, then dies of SIGABRT with no results.
run_job 62 "{Standin: {RunSeconds: 300, FinishFile: 'finish', CrashWithoutResults: true,
  TellDispatcher: false}}"
e2e_wait_port 8090
touch sims/62/finish
e2e_wait_exit sim62 15
e2e_assert_eq 134 "${E2E_STATUS[sim62]}" "exit status of a crash (128 + SIGABRT)"
e2e_wait_port_closed 8090 2
no_results 62

# A status port that opens late: closed at first, open after the delay.
run_job 63 "{Standin: {RunSeconds: 1, ListenAfterSeconds: 8, ResultBytes: 10, TellDispatcher: false}}"
e2e_wait_line sims/63/sim.log "orvshell: SID=63"
no_status_port
e2e_wait_port 8090 10
e2e_wait_exit sim63 15
e2e_assert_eq 0 "${E2E_STATUS[sim63]}" "exit status after a late start"
e2e_assert_eq 10 "$(stat -c %s sims/63/finrep.csv)" "size of finrep.csv"

# A configuration that does not read: exit 1 at once, no port, no results.
run_job 64 "{Standin: {RunSeconds: 'three'}}"
e2e_wait_exit sim64 10
e2e_assert_eq 1 "${E2E_STATUS[sim64]}" "exit status for a bad configuration"
e2e_assert_grep sims/64/sim.log "member RunSeconds must be a whole number"
no_results 64

# Launch arguments missing: a usage error.
e2e_start usage "$bin/orvshell" -c sims/64/job.json5
e2e_wait_exit usage 10
e2e_assert_eq 2 "${E2E_STATUS[usage]}" "exit status without -SID"

# Every status port taken by another program: the launcher does not share
# a port, it gives up.
cat >hold_ports.py <<'PY'
import socket, time
held = []
for port in range(8090, 8101):
    s = socket.socket()
    s.bind(("127.0.0.1", port))
    s.listen()
    held.append(s)
print("holding", flush=True)
time.sleep(600)
PY
e2e_start holder python3 hold_ports.py
e2e_wait_line logs/holder.log holding
run_job 65 "{Standin: {RunSeconds: 1, TellDispatcher: false}}"
e2e_wait_exit sim65 10
e2e_assert_eq 1 "${E2E_STATUS[sim65]}" "exit status with every status port taken"
e2e_assert_grep sims/65/sim.log "no free port from 8090 to 8100"
no_results 65

e2e_pass
