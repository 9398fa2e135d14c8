#!/usr/bin/env bash
# Booking against a dispatcher that has nothing or misbehaves, one daemon
# start each (the first booking attempt comes right after start-up): 503 is
# a failed attempt with the status and the body in its text; "no items in
# queue" is no failure and logs nothing; a damaged multipart reply fails the
# attempt and starts no simulator.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
source "$(dirname "$0")/lifecycle_lib.sh"

lc_start_dispatcher

# more_books_than N: the stand-in has logged more than N Book requests.
more_books_than() {
  (($(lc_requests 'r["command"] == "Book"' | wc -l) > $1))
}

# attempt [LINE]: one daemon start with its first booking attempt, stopped
# once its log shows LINE (when given) or the Book request was answered;
# the daemon's log of this start is left in attempt.log.
attempt() {
  local books
  books=$(lc_requests 'r["command"] == "Book"' | wc -l)
  mkdir -p "$LC_VEXD_DIR"
  : >"$LC_VEXD_LOG"
  lc_start_vexd
  e2e_wait_until 30 "a Book request" more_books_than "$books"
  e2e_wait_line "$LC_VEXD_LOG" "Started in normal mode" 10
  [[ -z ${1:-} ]] || e2e_wait_line "$LC_VEXD_LOG" "$1" 10
  lc_stop_vexd
  cp "$LC_VEXD_LOG" attempt.log
}

# An empty queue.
attempt
e2e_assert_no_grep attempt.log "Failed to book and run simulation"
e2e_assert_no_grep attempt.log "bookAndRunSimulation"

# 503.
lc_behaviour '{"Book":"503"}'
attempt "Failed to book and run simulation: bookAndRunSimulation: unexpected status code: 503, body: "

# A job whose multipart reply is cut inside the file's bytes.
lc_behaviour '{"Book":"damaged"}'
printf '{SimulationName: "cut", Standin: {RunSeconds: 300}}\n%s\n' "$(head -c 4000 /dev/zero | tr '\0' ' ')" >cut.json5
sid=$(lc_submit cut.json5)
attempt "Failed to book and run simulation: bookAndRunSimulation: error reading multipart response: "
e2e_assert_no_grep attempt.log "startSimulator"
[[ -z $(lc_launcher_pid "$sid") ]] || e2e_fail "a simulator was started on a damaged reply"
[[ ! -e $LC_SIMS/$sid/sim.log ]] || e2e_fail "the damaged job got a sim.log"
e2e_pass
