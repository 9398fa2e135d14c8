#!/usr/bin/env bash
# The daemon is killed (SIGKILL) while a request of a job is on the wire,
# then started again; no job and no result is lost, and no slot stays taken:
#   Book held by the dispatcher     nothing on disk; the next daemon books the job
#   Book reply with a large package the next daemon takes the job up (Rebook or
#   streaming in                    re-attach, depending on where the kill landed)
#   EndSimulation held (upload)     results kept on disk; the next daemon sends
#                                   them again and the job ends Archived
# Each job ends Archived with its whole archive at the dispatcher, and the
# daemon's status reports no simulation in progress.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
source "$(dirname "$0")/lifecycle_lib.sh"

api=http://127.0.0.1:8251

job() {  # NAME: a job that runs until its folder holds "finish"
  printf '{SimulationName: "%s", Standin: {RunSeconds: 300, FinishFile: "finish"}}\n' "$1" >"$1.json5"
  lc_submit "$1.json5"
}
_count_is_at_least() { (($(lc_requests "$1" | wc -l) >= $2)); }
wait_request() {  # COMMAND SID: until the dispatcher has seen COMMAND (for SID)
  local pred='r["command"] == "'$1'"'
  [[ -n ${2:-} ]] && pred+=' and re.search(r"\"SID\": *'$2'[,}]", json.dumps(r))'
  e2e_wait_until 60 "a $1 request" _count_is_at_least "$pred" 1
}
_in_progress_is() {
  [[ $(curl -sS --max-time 5 "$api/Status" | e2e_json 'r["SimulationsInProgress"]') == "$1" ]]
}
restart() {
  lc_start_vexd 2
  e2e_wait_line "$LC_VEXD_LOG" "Finished RebuildSimulatorList" 60
  e2e_wait_port 8251
}
watched() {  # SID: the daemon polls the job's simulator (found or re-attached)
  grep -qE "found running simulator for SID $1 |connected with running simulator for sid = $1\$" "$LC_VEXD_LOG"
}
ended() {  # SID MEMBERS: the job ended Archived with MEMBERS (sorted) at the dispatcher
  lc_wait_state "$1" 4 120
  e2e_wait_until 20 "removal of $LC_SIMS/$1" test ! -e "$LC_SIMS/$1"
  gzip -t "$LC_STATE/results/$1/results.tar.gz" || e2e_fail "SID $1: the stored archive is damaged"
  e2e_assert_eq "$2" "$(tar -tzf "$LC_STATE/results/$1/results.tar.gz" | LC_ALL=C sort | xargs)" \
    "results archive members of SID $1"
}
finish() {  # SID MEMBERS: the job's simulator ends; it must end Archived with MEMBERS
  lc_wait_launcher "$1" >/dev/null
  e2e_wait_until 60 "the daemon polling SID $1" watched "$1"
  touch "$LC_SIMS/$1/finish"
  ended "$@"
}
members() {  # NAME: the archive of a job file NAME.json5, sorted
  printf '%s\n' finrep.csv "$1.json5" sim.log simstats.csv standin-fds.log | LC_ALL=C sort | xargs
}

lc_start_dispatcher

# 1. Book held: the kill lands while the daemon waits for the reply.
lc_behaviour '{"Book":"hang"}'
held=$(job held)
lc_start_vexd 2
wait_request Book
lc_kill_vexd
[[ ! -e $LC_SIMS/$held && -z $(lc_launcher_pid "$held") ]] ||
  e2e_fail "a job was written or started from a Book that was never answered"
lc_behaviour '{"Book":"normal"}'
restart
finish "$held" "$(members held)"
e2e_wait_until 20 "no simulation in progress" _in_progress_is 0
lc_stop_vexd

# 2. A package large enough that its transfer takes a while; the kill comes
# as soon as the dispatcher has handed the job over. The next job waits in
# the queue for case 3.
mkdir -p pkg
printf '{SimulationName: "pkg", Standin: {RunSeconds: 300, FinishFile: "finish"}}\n' >pkg/cfg.json5
head -c 64M /dev/urandom >pkg/market.csv
tar -czf pkg.tar.gz -C pkg cfg.json5 market.csv
streamed=$(lc_submit pkg.tar.gz)
upload=$(job upload)
lc_start_vexd 2
wait_request Book "$streamed"
lc_kill_vexd
echo "killed with: $(cd "$LC_SIMS/$streamed" 2>/dev/null && echo *) launcher=$(lc_launcher_pid "$streamed")"
restart
e2e_assert_grep "$LC_VEXD_LOG" "Found simulation to recover: $streamed"
finish "$streamed" "cfg.json5 finrep.csv market.csv pkg.tar.gz sim.log simstats.csv standin-fds.log"
e2e_assert_eq "" "$(lc_launcher_pid "$streamed")" "launcher of SID $streamed after the end"

# 3. EndSimulation held: the kill lands during the upload of the results.
lc_wait_launcher "$upload" >/dev/null
e2e_wait_until 60 "the daemon polling SID $upload" watched "$upload"
lc_behaviour '{"EndSimulation":"hang"}'
touch "$LC_SIMS/$upload/finish"
wait_request EndSimulation "$upload"
lc_kill_vexd
[[ -e $LC_SIMS/$upload/finrep.csv ]] || e2e_fail "the results went with the killed daemon"
lc_behaviour '{"EndSimulation":"normal"}'
restart
e2e_assert_grep "$LC_VEXD_LOG" "Found simulation to recover: $upload"
ended "$upload" "$(members upload)"
e2e_assert_eq 2 "$(lc_requests 'r["command"] == "EndSimulation"' | grep -cE '"SID": ?'"$upload"'[,}]')" \
  "EndSimulation requests of SID $upload (the held one and the one accepted)"
e2e_wait_until 20 "no simulation in progress" _in_progress_is 0

lc_stop_vexd
e2e_pass
