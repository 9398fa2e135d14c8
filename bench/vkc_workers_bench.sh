#!/usr/bin/env bash
# vkc's worker view over a pool of 50 metrics ports of which 10 never
# answer: the whole-process time of `vkc -action workers` (and of its -json
# form), measured with hyperfine, against two baselines in the same run:
# one `curl --max-time 2` to a silent port (the time one worker is allowed,
# so the ratio says what asking all 50 at once costs beyond the limit), and
# a shell loop of `curl --max-time 2` over the 50 addresses in turn (what
# asking the machines by hand costs).
#
# The ports are tests/e2e/metrics_peers.py on loopback: 40 serve a page of
# the shape a daemon writes (PAGE=FILE to serve another, e.g. one saved from
# a real daemon with curl), 10 listen and never accept, so each connect
# completes and the request is never answered. The list is shuffled so the
# silent ones are spread over it.
#
#   bench/vkc_workers_bench.sh   # BUILD=build/release RUNS=5 WORKERS=50 SILENT=10
#
# SKIP_BUILD=1 uses the vkc already built in BUILD. hyperfine is a Debian
# package: when it is missing the script installs it with apt-get. No root
# needed; everything lives in a temp folder that is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD:-build/release}
runs=${RUNS:-5}
workers=${WORKERS:-50}
silent=${SILENT:-10}

if ! command -v hyperfine >/dev/null; then
  echo "hyperfine is missing: installing the Debian package" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q hyperfine >/dev/null
fi
if [[ -z ${SKIP_BUILD:-} ]]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=OFF >/dev/null
  cmake --build "$build" -j 2 --target vkc >/dev/null
fi
vkc=$(realpath "$build/src/vkc/vkc")

tmp=$(mktemp -d "${TMPDIR:-/tmp}/velk-workers-bench.XXXXXX")
peers_pid=""
cleanup() {
  [[ -n $peers_pid ]] && kill "$peers_pid" 2>/dev/null && wait "$peers_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/home"

page=${PAGE:-$tmp/page.txt}
if [[ -z ${PAGE:-} ]]; then
  now=$(date +%s)
  cat >"$page" <<PAGE
# HELP vexd_build_info Version of this daemon, as a label; always 1.
# TYPE vexd_build_info gauge
vexd_build_info{version="1.3-2026-12-17 10:00:00"} 1
# TYPE vexd_start_time_seconds gauge
vexd_start_time_seconds $((now - 86400))
# TYPE vexd_simulations_running gauge
vexd_simulations_running 1
# TYPE vexd_simulations_max gauge
vexd_simulations_max 2
# TYPE vexd_booking_paused gauge
vexd_booking_paused 0
# TYPE vexd_installation_pending gauge
vexd_installation_pending 0
# TYPE vexd_disk_low gauge
vexd_disk_low 0
# TYPE vexd_min_free_disk_bytes gauge
vexd_min_free_disk_bytes 0
# TYPE vexd_simulator_info gauge
vexd_simulator_info{version="1.3-20241021T1621"} 1
# TYPE vexd_disk_free_bytes gauge
vexd_disk_free_bytes 53687091200
# TYPE vexd_booking_attempts_total counter
vexd_booking_attempts_total{outcome="job"} 12
vexd_booking_attempts_total{outcome="no_job"} 1430
vexd_booking_attempts_total{outcome="failed"} 2
# TYPE vexd_last_booking_attempt_timestamp_seconds gauge
vexd_last_booking_attempt_timestamp_seconds $((now - 30))
# TYPE process_max_fds gauge
process_max_fds 524288
PAGE
fi

python3 tests/e2e/metrics_peers.py --host 127.0.0.1 --page "$page" \
  --serve $((workers - silent)) --silent "$silent" --out "$tmp/peers.txt" &
peers_pid=$!
for _ in $(seq 100); do [[ -s $tmp/peers.txt ]] && break; sleep 0.1; done
[[ -s $tmp/peers.txt ]] || { echo "the peers did not start" >&2; exit 1; }
awk '{ print $2 }' "$tmp/peers.txt" | shuf >"$tmp/list.txt"
one_silent=$(awk '$1 == "silent" { print $2; exit }' "$tmp/peers.txt")

# What the command prints, once, for the record.
HOME=$tmp/home "$vkc" -workers "$tmp/list.txt" -action workers | tail -3

echo
echo "$workers workers, $silent silent; $(nproc) CPUs; vkc: $vkc"
HOME=$tmp/home hyperfine --style basic --runs "$runs" --export-markdown "$tmp/result.md" \
  -n "vkc -action workers" "$vkc -workers $tmp/list.txt -action workers" \
  -n "vkc -json -action workers" "$vkc -json -workers $tmp/list.txt -action workers" \
  -n "curl --max-time 2, one silent port" \
  "curl -s --max-time 2 -o /dev/null http://$one_silent/metrics || true" \
  -n "curl --max-time 2 over the list in turn" \
  "for a in \$(cat $tmp/list.txt); do curl -s --max-time 2 -o /dev/null http://\$a/metrics; done; true" \
  2>&1 | grep -v '^ *Range'
cat "$tmp/result.md"
