#!/usr/bin/env bash
# vkc list of a long queue: the whole-process time of `vkc -action list`
# (and of done, err and the -json forms) against `curl` sending the same
# GetActiveQueue command to the same server and writing the raw reply to
# /dev/null, measured with hyperfine in the same run; then the peak RSS of
# each (/usr/bin/time). The reply comes from the dispatcher stand-in once: it
# starts on a free loopback port with a state directory whose queue.json
# holds JOBS queued jobs, written directly in the stand-in's format
# (testbed/dispatcher/queue_store.cc), and its GetActiveQueue reply is saved.
# The timed server is bench/prepared_reply_server, which answers every
# command with that saved reply from memory, without work of its own, so the
# ratio shows the client's cost rather than the stand-in's.
#
#   bench/vkc_list_bench.sh   # JOBS=10000 ROUNDS=4 RUNS=10 WARMUP=2 BUILD=build/release
#
# Settings (environment): BUILD, JOBS, ROUNDS, RUNS and WARMUP (per command
# and round); SKIP_BUILD=1 uses the programs already built in BUILD;
# VKC_COMPARE=PATH also times a second vkc (another build, e.g. of an
# earlier commit), its list and its -json list, in the same rounds, against
# the same server. hyperfine is a Debian package: when it is missing the
# script installs it with apt-get (non-interactively). Everything else
# lives in a temp folder that is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD:-build/release}
jobs=${JOBS:-10000}
rounds=${ROUNDS:-4}
runs=${RUNS:-10}
warmup=${WARMUP:-2}

if ! command -v hyperfine >/dev/null; then
  echo "hyperfine is missing: installing the Debian package" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q hyperfine >/dev/null
fi
if [[ -z ${SKIP_BUILD:-} ]]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=OFF >/dev/null
  cmake --build "$build" -j 2 --target vkc dispatcher_standin prepared_reply_server >/dev/null
fi
vkc=$(realpath "$build/src/vkc/vkc")
standin=$(realpath "$build/testbed/dispatcher_standin")
prepared=$(realpath "$build/bench/prepared_reply_server")
[[ -x $vkc && -x $standin && -x $prepared ]] ||
  { echo "build vkc, dispatcher_standin and prepared_reply_server in $build first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velk-vkc-list-bench.XXXXXX")
standin_pid=
prepared_pid=
stop() {  # stop PID: ends one server this script started
  [[ -n $1 ]] || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  stop "$standin_pid"
  stop "$prepared_pid"
  rm -rf "$work"
}
trap cleanup EXIT

# The queue: JOBS jobs in state Queued (0), so every one is in the active
# queue. Texts vary in length; some are longer than their column (and are
# cut in the middle by vkc), and one name in ten holds non-ASCII letters.
mkdir -p "$work/state"
awk -v n="$jobs" 'BEGIN {
  split("alice bob carol dmitri_k evelyn.hartmann-lee fx-desk quant7 oyelaran", users, " ")
  split("Zürich open range|東京 session breakout|Ωmega grid", intl, "|")
  printf "{\"NextSID\":%d,\"Jobs\":[", n + 1
  for (i = 1; i <= n; i++) {
    u = users[(i * 7) % 8 + 1]
    file = (i % 3 == 0) ? sprintf("usdjpy-breakout-2024q3-walkforward-variant-%05d.tar.gz", i) \
                        : sprintf("job-%d.json5", i)
    name = (i % 10 == 0) ? sprintf("%s %d", intl[(i / 10) % 3 + 1], i) \
           : (i % 4 == 0) ? sprintf("Optimisation of the mean-reversion basket, generation sweep %d", i) \
                          : sprintf("sweep %d", i)
    printf "%s{\"Item\":{\"SID\":%d,\"File\":\"%s\",\"Username\":\"%s\",\"Name\":\"%s\"," \
           "\"Priority\":%d,\"Description\":\"bench job %d\",\"MachineID\":\"\",\"URL\":\"\"," \
           "\"State\":0,\"DtEstimate\":{\"Time\":\"0001-01-01T00:00:00Z\",\"Valid\":false}," \
           "\"DtCompleted\":{\"Time\":\"0001-01-01T00:00:00Z\",\"Valid\":false}," \
           "\"DtResults\":{\"Time\":\"0001-01-01T00:00:00Z\",\"Valid\":false}," \
           "\"Created\":\"2024-10-21T16:21:40+02:00\",\"Modified\":\"2024-10-21T16:21:40+02:00\"}," \
           "\"Message\":\"\",\"Results\":\"\"}", (i > 1 ? "," : ""), i, file, u, name, i % 10, i
  }
  print "]}"
}' >"$work/state/queue.json"

"$standin" -listen 127.0.0.1:0 -state "$work/state" -log "$work/requests.jsonl" \
  >"$work/standin.out" 2>&1 </dev/null &
standin_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^dispatcher stand-in listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/standin.out")
  [[ -n $port ]] && break
  kill -0 "$standin_pid" 2>/dev/null || { cat "$work/standin.out" >&2; exit 1; }
  sleep 0.1
done
[[ -n $port ]] || { echo "the dispatcher stand-in did not start" >&2; exit 1; }

body='{"Command":"GetActiveQueue","Username":"bench","Data":null}'
curl -s -X POST -H 'Content-Type: application/json' --data "$body" \
  "http://127.0.0.1:$port/command" -o "$work/reply.json"
stop "$standin_pid"
standin_pid=

# wait_for_port FILE PATTERN PID: the port a server printed, once it has.
wait_for_port() {
  local p=
  for _ in $(seq 100); do
    p=$(sed -n "s/^$2 listening on 127\\.0\\.0\\.1:\\([0-9]*\\)$/\\1/p" "$1")
    [[ -n $p ]] && { echo "$p"; return 0; }
    kill -0 "$3" 2>/dev/null || { cat "$1" >&2; return 1; }
    sleep 0.1
  done
  return 1
}
"$prepared" "$work/reply.json" >"$work/prepared.out" 2>&1 </dev/null &
prepared_pid=$!
port=$(wait_for_port "$work/prepared.out" "prepared reply server" "$prepared_pid") ||
  { echo "the prepared reply server did not start" >&2; exit 1; }

mkdir -p "$work/home"
printf "{ DispatcherHost: 'http://127.0.0.1:%s/' }\n" "$port" >"$work/home/.vkcrc"
export HOME=$work/home  # vkc reads its .vkcrc here; curl finds no .curlrc

curl_cmd="curl -s -X POST -H 'Content-Type: application/json' --data '$body' http://127.0.0.1:$port/command -o /dev/null"
vkc_cmd="$vkc -action list"
vkc_json_cmd="$vkc -json -action list"
# done and err send GetCompletedQueue and GetErrQueue; the prepared server
# answers them with the same reply, so they list the same jobs.
vkc_done_cmd="$vkc -action done"
vkc_err_json_cmd="$vkc -json -action err"

# Every side sees the whole queue: the reply holds every job, the table has
# one line per job plus border, header, separator and border, and the JSON
# document holds every job.
items=$(jq '.Data | length' "$work/reply.json")
lines=$("$vkc" -action list | wc -l)
json_items=$("$vkc" -json -action list | jq '.jobs | length')
done_lines=$("$vkc" -action done | wc -l)
err_json_items=$("$vkc" -json -action err | jq '.jobs | length')
[[ $items == "$jobs" && $lines == $((jobs + 4)) && $json_items == "$jobs" &&
   $done_lines == $((jobs + 4)) && $err_json_items == "$jobs" ]] ||
  { echo "expected $jobs jobs: reply has $items, vkc printed $lines lines (done $done_lines)," \
         "-json $json_items jobs (err $err_json_items)" >&2; exit 1; }
echo "queue: $jobs jobs; reply $(stat -c %s "$work/reply.json") bytes; vkc output $("$vkc" -action list | wc -c) bytes, -json $("$vkc" -json -action list | wc -c) bytes"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) CPUs"

# hyperfine times one command after the other, so on a shared machine a
# change of load between them would tilt the ratio. The runs are therefore
# split into ROUNDS rounds that alternate the order, and each round gives a
# ratio of its own. -N: no shell between hyperfine and the programs; their
# standard output goes to /dev/null (curl writes its body there with -o).
names=(curl "vkc -action list" "vkc -json -action list" "vkc -action done" "vkc -json -action err")
cmds=("$curl_cmd" "$vkc_cmd" "$vkc_json_cmd" "$vkc_done_cmd" "$vkc_err_json_cmd")
if [[ -n ${VKC_COMPARE:-} ]]; then
  names+=("compared vkc" "compared vkc -json")
  cmds+=("$(realpath "$VKC_COMPARE") -action list" "$(realpath "$VKC_COMPARE") -json -action list")
fi
for ((round = 1; round <= rounds; round++)); do
  args=()
  for i in "${!names[@]}"; do
    j=$(( round % 2 ? i : ${#names[@]} - 1 - i ))
    args+=(-n "${names[j]}" "${cmds[j]}")
  done
  echo "round $round of $rounds; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  hyperfine -N --warmup "$warmup" --runs "$runs" --output=null --style=basic \
    --export-json "$work/round$round.json" "${args[@]}" | grep -E '^(Benchmark|  Time)'
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

# Every run of every round, per command: mean, median, CPU time; and the
# ratio to curl of each round's means, with their median.
jq -rs '
  def ms: . * 1000 | . * 10 | round / 10;
  def median: sort | if length % 2 == 1 then .[length / 2 | floor]
                     else (.[length / 2 - 1] + .[length / 2]) / 2 end;
  def mean: add / length;
  (map(.results[]) | group_by(.command) | map({key: .[0].command, value: {
     times: map(.times[]), cpu: map((.user + .system)), n: (map(.times[]) | length)}})
   | from_entries) as $all
  | ([.[] | (.results | map({key: .command, value: .mean}) | from_entries)]) as $rounds
  | ("curl", "vkc -action list", "vkc -json -action list", "vkc -action done",
     "vkc -json -action err", "compared vkc", "compared vkc -json") as $name
  | select($all[$name]) | $all[$name] as $r
  | "\($name): \($r.n) runs; mean \($r.times | mean | ms) ms, median \($r.times | median | ms) ms, user+sys \($r.cpu | mean | ms) ms"
    + (if $name == "curl" then "" else
        "; ratio to curl: means \(($r.times | mean) / ($all.curl.times | mean) | . * 100 | round / 100)"
        + ", medians \(($r.times | median) / ($all.curl.times | median) | . * 100 | round / 100)"
        + ", per round \([$rounds[] | .[$name] / .curl | . * 100 | round / 100])"
        + " (median \([$rounds[] | .[$name] / .curl] | median | . * 100 | round / 100))"
       end)' "$work"/round*.json

# Peak resident memory (max RSS of /usr/bin/time, KiB) of each command, the
# largest of three runs, against the same server.
peak() {  # peak NAME COMMAND...: prints the largest max RSS of three runs
  local name=$1 most=0 kib
  shift
  for _ in 1 2 3; do
    kib=$(/usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1)
    ((kib > most)) && most=$kib
  done
  echo "peak RSS $name: $most KiB ($((most / 1024)) MiB)"
}
peak curl curl -s -X POST -H 'Content-Type: application/json' --data "$body" \
  "http://127.0.0.1:$port/command" -o /dev/null
peak "vkc -action list" "$vkc" -action list
peak "vkc -json -action list" "$vkc" -json -action list
peak "vkc -action done" "$vkc" -action done
peak "vkc -json -action err" "$vkc" -json -action err
if [[ -n ${VKC_COMPARE:-} ]]; then
  peak "compared vkc" "$(realpath "$VKC_COMPARE")" -action list
  peak "compared vkc -json" "$(realpath "$VKC_COMPARE")" -json -action list
fi
