#!/usr/bin/env bash
# An idle daemon: what vexd costs while it only watches running simulators.
# vexd books MAX_SIMS jobs (default 11, one per status port 8090-8100) from
# the dispatcher stand-in; their simulator stand-ins keep running until a
# file "finish" appears. Once every monitor has found its simulator:
#   1. CPU: utime + stime of /proc/<pid>/stat over CPU_SECONDS (60), as a
#      share of one core. Baseline, measured in the same window: the same
#      figure for one simulator stand-in, which only serves its status page.
#   2. Status polls: connect() calls of vexd to ports 8090-8100 over
#      CPU_SECONDS, counted with strace in a second window of the same
#      length (strace slows system calls, so it stays out of window 1);
#      due: one per simulator per poll interval (POLL_SECONDS, default
#      15, the daemon's setting StatusPollSeconds).
#   3. Descriptors (/proc/<pid>/fd) and RSS (VmRSS) at the start and after
#      LONG_SECONDS (3600) more of polling. With POLL_SECONDS=1 an hour
#      holds as many polls as 15 hours at the default interval.
# vexd books one job per booking attempt (one a minute), so filling
# MAX_SIMS slots takes MAX_SIMS minutes before the measurement starts.
#
#   bench/vexd_idle_bench.sh       # BUILD=build/release MAX_SIMS=11 CPU_SECONDS=60 LONG_SECONDS=3600
#   POLL_SECONDS=1 bench/vexd_idle_bench.sh   # growth over many polls
#
# Runs as root, in the private namespaces of the end-to-end harness
# (tests/e2e/lib.sh); everything lives in its temp folder, removed at the
# end. SKIP_BUILD=1 uses the programs already built in BUILD.
set -Eeuo pipefail
bench_dir=$(cd "$(dirname "$0")" && pwd)

if [[ -z ${VELK_E2E_INSIDE:-} ]]; then
  cd "$bench_dir/.."
  build=${BUILD:-build/release}
  if ! command -v strace >/dev/null; then
    echo "strace is missing: installing the Debian package strace" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q strace >/dev/null
  fi
  # shellcheck source=daemon_programs.sh
  source "$bench_dir/daemon_programs.sh"
  mapfile -t programs < <(daemon_programs "$build")
  set -- "${programs[@]}"
fi

# shellcheck source=../tests/e2e/lib.sh
source "$bench_dir/../tests/e2e/lib.sh"
e2e_setup "$@"
# shellcheck source=../tests/e2e/lifecycle_lib.sh
source "$bench_dir/../tests/e2e/lifecycle_lib.sh"

max_sims=${MAX_SIMS:-11}
cpu_seconds=${CPU_SECONDS:-60}
long_seconds=${LONG_SECONDS:-3600}
poll_seconds=${POLL_SECONDS:-15}
hz=$(getconf CLK_TCK)

lc_start_dispatcher
mkdir -p pkg/data
cat >pkg/config.json5 <<'EOF'
// The simulator stand-in runs until the file "finish" appears in its folder.
{SimulationName: 'idle bench', Standin: {RunSeconds: 86400, FinishFile: 'finish', TellDispatcher: false}}
EOF
echo "market data" >pkg/data/prices.csv
tar -C pkg -czf job.tar.gz config.json5 data
sids=()
for ((i = 0; i < max_sims; i++)); do sids+=("$(lc_submit job.tar.gz)"); done

LC_VEXD_EXTRA="StatusPollSeconds: $poll_seconds," lc_start_vexd "$max_sims"
pid=$(e2e_pid vexd)
# found_count: how many monitors have found their simulator (0 before the
# daemon has opened its log).
found_count() { { grep -sF "found running simulator for SID" "$LC_VEXD_LOG" || true; } | wc -l; }
_found_all() { (($(found_count) >= max_sims)); }
e2e_wait_until 1200 "$max_sims monitors finding their simulators" _found_all

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
fds() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 | wc -l; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
simulator_pid() { # the stand-in serving port 8090
  python3 - <<'PY'
import os
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        with open("/proc/%s/cmdline" % pid, "rb") as f:
            args = f.read().split(b"\0")
    except OSError:
        continue
    if args and args[0].endswith(b"/orvshell"):
        print(pid)
        break
PY
}
sim_pid=$(simulator_pid)

fds0=$(fds "$pid")
rss0=$(rss_kib "$pid")
v0=$(ticks "$pid")
s0=$(ticks "$sim_pid")
sleep "$cpu_seconds"
v1=$(ticks "$pid")
s1=$(ticks "$sim_pid")

timeout "$cpu_seconds" strace -f -qq -e trace=connect -p "$pid" -o strace.txt || true
polls=$({ grep -E 'htons\((809[0-9]|8100)\)' strace.txt || true; } | wc -l)
other=$({ grep -F 'connect(' strace.txt || true; } | wc -l)

echo "polling for $long_seconds s more"
sleep "$long_seconds"
fds1=$(fds "$pid")
rss1=$(rss_kib "$pid")
found=$(found_count)
ended=$({ grep -sF "is no longer running" "$LC_VEXD_LOG" || true; } | wc -l)

for sid in "${sids[@]}"; do touch "$LC_SIMS/$sid/finish"; done
lc_stop_vexd

echo
echo "simulators watched: $max_sims (found $found, ended during the run $ended); $(nproc) CPUs"
awk -v v=$((v1 - v0)) -v s=$((s1 - s0)) -v hz="$hz" -v t="$cpu_seconds" 'BEGIN {
  printf "CPU over %d s: vexd %d ticks = %.3f %% of one core (target < 0.05 %%)\n", t, v, 100 * v / hz / t
  printf "baseline, one simulator stand-in in the same window: %d ticks = %.3f %%\n", s, 100 * s / hz / t }'
echo "status polls over $cpu_seconds s: $polls connects to 8090-8100" \
  "(due: $((max_sims * cpu_seconds / poll_seconds)) at one per simulator per $poll_seconds s);" \
  "all connects: $other"
echo "descriptors: $fds0 at the start, $fds1 after $long_seconds s"
echo "RSS: $rss0 KiB at the start, $rss1 KiB after $long_seconds s"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
