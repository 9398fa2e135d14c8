#!/usr/bin/env bash
# The daemon under a service manager that waits for readiness and keeps a
# watchdog: a listener on a private notification socket stands in for
# systemd. READY=1 comes once start-up is done and before the first
# booking, with the status line; WATCHDOG=1 follows at half the watchdog
# time while the loop waits; the status line follows the run list and a
# pause; SIGTERM
# ends with STOPPING=1 and nothing after it.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
source "$(dirname "$0")/lifecycle_lib.sh"

NOTIFY_SOCK=$E2E_DIR/notify.sock
MESSAGES=$E2E_DIR/notify.jsonl
lc_start_dispatcher
lc_start_maker -versions 1.3-20241021T1621
e2e_start notify python3 "$(dirname "$0")/notify_listener.py" "$NOTIFY_SOCK" "$MESSAGES" "$LC_VEXD_LOG"
e2e_wait_until 20 "the notification socket" test -S "$NOTIFY_SOCK"

cat >job.json5 <<'JOB'
// runs until the scenario ends
{SimulationName: 'notify', Standin: {RunSeconds: 300, FinishFile: 'finish'}}
JOB
sid=$(lc_submit job.json5)

# A 4 s watchdog: the daemon pings every 2 s.
NOTIFY_SOCKET=$NOTIFY_SOCK WATCHDOG_USEC=4000000 lc_start_vexd 2

# messages PYTHON_EXPR: the expression over the list m of records.
messages() {
  python3 -c '
import json, sys
m = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
v = eval(sys.argv[2], {"m": m})
print(v if isinstance(v, str) else json.dumps(v))
' "$MESSAGES" "$1"
}
_has_message() { [[ $(messages "str(any($1 for r in m))") == True ]]; }

e2e_wait_until 60 "READY=1" _has_message '"READY=1" in r["msg"].split("\n")'
e2e_assert_eq "READY=1
STATUS=running 0/2" "$(messages 'm[0]["msg"]')" "the first message"
# Start-up was done when READY came: the log already held its last line.
ready_at=$(messages 'm[0]["watch_bytes"]')
started=$(grep -bF "Started in normal mode." "$LC_VEXD_LOG" | cut -d: -f1)
[[ -n $started && $started -lt $ready_at ]] ||
  e2e_fail "READY=1 came before start-up was done (log at $ready_at bytes, line at ${started:-none})"
# READY follows the recovery's decisions (Rebooks that wait for a slot come
# after it).
if grep -qF "RebuildSimulatorList: every reported job has been looked at" "$LC_VEXD_LOG"; then
  recovered=$(grep -bF "RebuildSimulatorList: every reported job has been looked at" \
    "$LC_VEXD_LOG" | cut -d: -f1)
  ((recovered < ready_at)) || e2e_fail "READY=1 came before the recovery's decisions"
else
  e2e_fail "the recovery never finished looking at the jobs"
fi

# The job is booked after READY, and the status line follows.
lc_wait_launcher "$sid" >/dev/null
e2e_wait_until 30 "STATUS=running 1/2" _has_message '"STATUS=running 1/2" in r["msg"].split("\n")'
# Pings go on at the keep-alive cadence: count those after the status change.
_pings_after_status() {
  (($(messages 'len([r for r in m[next(i for i, r in enumerate(m) if "STATUS=running 1/2" in r["msg"]):] if r["msg"].startswith("WATCHDOG=1")])') >= 4))
}
e2e_wait_until 30 "four watchdog pings" _pings_after_status
e2e_assert_eq 1 "$(messages 'sum(r["msg"].startswith("READY=1") for r in m)')" "READY=1 messages"
e2e_assert_eq '[]' "$(messages '[r["msg"] for r in m if r["msg"] not in ("READY=1\nSTATUS=running 0/2", "WATCHDOG=1", "WATCHDOG=1\nSTATUS=running 1/2")]')" \
  "messages other than READY, WATCHDOG and the status"
# Between the pings of a daemon that waits for its next tick, never as long
# as the watchdog time (4 s): they come every 2 s, and right after a tick.
gaps=$(messages '[round(b["t"] - a["t"], 2) for a, b in zip(m[1:], m[2:])]')
python3 -c 'import json, sys; g = json.loads(sys.argv[1]); sys.exit(not g or max(g) >= 4)' "$gaps" ||
  e2e_fail "a gap between watchdog pings reached the watchdog time: gaps $gaps"

# A pause shows in the status line at the next ping.
curl -sS --max-time 10 -o /dev/null http://127.0.0.1:8251/PauseBooking
e2e_wait_until 20 "STATUS=running 1/2, paused" \
  _has_message '"STATUS=running 1/2, paused" in r["msg"].split("\n")'

lc_stop_vexd
e2e_assert_eq "STOPPING=1
STATUS=shutting down" "$(messages 'm[-1]["msg"]')" "the last message"
e2e_assert_eq 1 "$(messages 'sum("STOPPING=1" in r["msg"] for r in m)')" "STOPPING=1 messages"
e2e_pass
