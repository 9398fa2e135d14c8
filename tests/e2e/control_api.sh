#!/usr/bin/env bash
# The control API of a real vexd, steered by real vkc commands: the status
# view before the loop's first booking (the zero time) and with a booked
# simulation counted, pause and resume twice each, the raw routes (POST like
# GET, exact paths only, plain-text CheckUpdates), a second daemon that
# cannot take the port, and a shutdown through the API that ends the daemon
# with status 0.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
source "$(dirname "$0")/lifecycle_lib.sh"

vkc=$(e2e_bin vkc)
api=http://127.0.0.1:8251
lc_start_dispatcher
e2e_private_account_home
echo "{ DispatcherHost: '$LC_URL/', VexdURL: 'http://127.0.0.1:8251/' }" >"$HOME/.vkcrc"

cat >job.json5 <<'EOF'
{ SimulationName: 'control api', Standin: {RunSeconds: 300, FinishFile: 'finish'} }
EOF
sid=$(lc_submit job.json5)

# One slot: with the job running, the loop's ticks attempt nothing, so the
# last booking request stays the zero time however slow the machine is.
lc_start_vexd 1
e2e_wait_line "$LC_VEXD_LOG" "Starting VEXD HTTP listener on port 8251"
e2e_wait_port 8251
e2e_assert_no_grep "$LC_VEXD_LOG" "WARNING: the control API listens on"
# The start-up attempt books the job; it does not count as the loop's.
e2e_wait_until 60 "the launcher of SID $sid" _lc_has_launcher "$sid"

_status_counts() {
  "$vkc" -action vexd-status >status.out 2>&1 && grep -qF " running simulations: in progress: $1" status.out
}
e2e_wait_until 20 "the status view to count 1 simulation" _status_counts 1
e2e_assert_grep status.out "        vexd version: 1.3-"
e2e_assert_grep status.out "   simulator version: 1.3-20241021T1621"
e2e_assert_grep status.out "last booking request: no connection to dispatcher yet"
e2e_assert_grep status.out "              status: normal, currently running the maximum number of simulations (1)."
grep -qE '^    vexd was started: [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$' status.out ||
  e2e_fail "no start time in the status view: $(cat status.out)"
grep -qE '^              uptime: [0-9.hms]+$' status.out || e2e_fail "no uptime: $(cat status.out)"
e2e_assert_grep "$LC_VEXD_LOG" "Status command executed"

# Pause twice, resume twice: the second of each changes nothing.
clock='[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
steps=(
  "vexd-pause|Booking paused at $clock"
  "vexd-pause|Booking was already paused\."
  "vexd-status|              status: vexd is paused and will not start new simulations until it is unpaused"
  "vexd-resume|Booking resumed at $clock"
  "vexd-resume|Booking mode was already in effect\."
)
for step in "${steps[@]}"; do
  action=${step%%|*} want=${step#*|}
  "$vkc" -action "$action" >step.out 2>&1 || e2e_fail "vkc -action $action: $(cat step.out)"
  if [[ $action == vexd-status ]]; then
    grep -qx -- "$want" step.out || e2e_fail "vkc -action $action: $(cat step.out)"
    continue
  fi
  [[ $(sed -n 1p step.out) == "Status: OK" ]] || e2e_fail "vkc -action $action: $(cat step.out)"
  sed -n 2p step.out | grep -qxE -- "Message: $want" || e2e_fail "vkc -action $action: $(cat step.out)"
  message=$(sed -n '2s/^Message: //p' step.out)
  e2e_assert_grep "$LC_VEXD_LOG" "$message"
done

# The raw routes: any method, exact paths, the server's 404 otherwise.
for method in GET POST PUT; do
  body=$(curl -sS --max-time 10 -X "$method" "$api/Status")
  e2e_assert_eq 1 "$(e2e_json 'r["SimulationsInProgress"]' <<<"$body")" "$method /Status"
  e2e_assert_eq "0001-01-01T00:00:00Z" "$(e2e_json 'r["DtLastBookReq"]' <<<"$body")" "$method /Status"
done
for path in /status /Status/ /PauseBooking/ /nope; do
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$api$path")
  e2e_assert_eq 404 "$code" "GET $path"
done
curl -sS --max-time 10 -D headers.out -o body.out "$api/CheckUpdates"
e2e_assert_eq "CheckUpdates command received" "$(cat body.out)" "/CheckUpdates body"
grep -qi '^content-type: text/plain; charset=utf-8' headers.out || e2e_fail "/CheckUpdates: $(cat headers.out)"
e2e_assert_grep "$LC_VEXD_LOG" "CheckUpdates command executed"

# A second daemon on the machine cannot take the port and ends at once.
mkdir -p second
cp "$LC_VEXD_DIR/vexd" "$LC_VEXD_DIR/vexdconf.json5" second/
e2e_start second second/vexd
e2e_wait_exit second 60
e2e_assert_eq 1 "${E2E_STATUS[second]}" "exit status of the second daemon"
e2e_assert_grep second/vexd.log \
  "Failed to start server: listen tcp 127.0.0.1:8251: bind: address already in use"
e2e_wait_port 8251

# Shutdown through the API: the reply first, then the daemon ends with 0.
reply=$(curl -sS --max-time 10 -X POST "$api/Shutdown")
e2e_assert_eq '{"Status":"OK","Message":"shutdown initiated"}' "$reply" "/Shutdown reply"
e2e_wait_exit vexd 30
e2e_assert_eq 0 "${E2E_STATUS[vexd]}" "exit status of vexd after /Shutdown"
e2e_assert_grep "$LC_VEXD_LOG" "shutdown initiated"
e2e_assert_grep "$LC_VEXD_LOG" "Shutting down gracefully..."

# The simulator outlives the daemon; with it gone, vkc says so and goes on.
"$vkc" -action vexd-status >gone.out 2>&1 || e2e_fail "vkc with vexd gone: $(cat gone.out)"
e2e_assert_grep gone.out "Failed to contact vexd @ http://127.0.0.1:8251/Status: "
e2e_pass
