#!/usr/bin/env bash
# A pool on one machine: N daemons (POOL, default 50), each in a network
# namespace of its own (its own status ports 8090-8100 and control port),
# with its own machine identity and simulations folder, against one
# dispatcher stand-in and one maker stand-in on a bridge. Phases:
#   1. idle: every daemon started at once, no job queued, for IDLE_SECONDS
#      (default 120) after the last one has finished starting;
#   2. busy: JOBS short jobs (default 8 per daemon, each running
#      JOB_SECONDS, default 20) submitted at once, then BUSY_SECONDS
#      (default 600) of work;
#   3. restart: every daemon stopped (SIGTERM) and started again at once,
#      with jobs still queued; requests counted over RESTART_SECONDS
#      (default 60).
# SPLAY (default 0) is every daemon's BookingSplaySeconds.
# Printed per daemon (minimum / median / maximum over the pool): peak RSS
# (VmHWM), CPU per hour idle and busy (utime + stime of /proc/<pid>/stat),
# requests per minute to the dispatcher (its request log); for the pool:
# jobs booked, reported, running at the end, lost (booked, neither reported
# nor running) and run twice (a SID booked more than once). From these it
# works out what 10,000 workers ask of the dispatcher. Baseline, measured in
# the same run: the rate the booking rule allows, one Book per daemon per
# minute plus one EndSimulation per finished job.
#
#   bench/vexd_pool_bench.sh       # BUILD=build/release POOL=50 IDLE_SECONDS=120 BUSY_SECONDS=600
#   SPLAY=60 RESTART_SECONDS=150 bench/vexd_pool_bench.sh   # a pool that splays its start
#
# Runs as root, in the private namespaces of the end-to-end harness
# (tests/e2e/lib.sh); everything lives in its temp folder, removed at the
# end. SKIP_BUILD=1 uses the programs already built in BUILD.
set -Eeuo pipefail
bench_dir=$(cd "$(dirname "$0")" && pwd)

if [[ -z ${VELK_E2E_INSIDE:-} ]]; then
  cd "$bench_dir/.."
  build=${BUILD:-build/release}
  # shellcheck source=daemon_programs.sh
  source "$bench_dir/daemon_programs.sh"
  mapfile -t programs < <(daemon_programs "$build")
  set -- "${programs[@]}"
fi

# shellcheck source=../tests/e2e/lib.sh
source "$bench_dir/../tests/e2e/lib.sh"
e2e_setup "$@"

pool=${POOL:-50}
idle_seconds=${IDLE_SECONDS:-120}
busy_seconds=${BUSY_SECONDS:-600}
restart_seconds=${RESTART_SECONDS:-60}
jobs=${JOBS:-$((pool * 8))}
job_seconds=${JOB_SECONDS:-20}
splay=${SPLAY:-0}
hub=10.77.0.1
url=http://$hub:8250
requests=$E2E_DIR/dispatcher/requests.jsonl
hz=$(getconf CLK_TCK)

# The bridge every daemon's namespace hangs on; the stand-ins listen on it.
mkdir -p /run/netns
mount -t tmpfs tmpfs /run/netns
ip link add br0 type bridge
ip addr add "$hub/16" dev br0
ip link set br0 up
for ((i = 1; i <= pool; i++)); do
  ip netns add "d$i"
  ip link add "v$i" type veth peer name eth0 netns "d$i"
  ip link set "v$i" master br0 up
  ip -n "d$i" addr add "10.77.$((i / 200 + 1)).$((i % 200 + 2))/16" dev eth0
  ip -n "d$i" link set eth0 up
  ip -n "d$i" link set lo up
done

mkdir -p dispatcher
e2e_start dispatcher "$(e2e_bin dispatcher_standin)" -listen "$hub:8250" -state dispatcher
e2e_wait_port 8250 60 "$hub"
e2e_install_standins 1.3-20241021T1621
e2e_start maker "$(e2e_bin maker_standin)" -listen "$hub:8280" \
  -bin "$(dirname "$(e2e_bin orvshell)")" -versions 1.3-20241021T1621
e2e_wait_port 8280 60 "$hub"

# Daemon i lives in pool/d<i>: the program, its settings, its log, its
# machine identity (bound over /etc/machine-id in a mount namespace of its
# own) and its simulations folder.
for ((i = 1; i <= pool; i++)); do
  d=$E2E_DIR/pool/d$i
  mkdir -p "$d/work"
  cp "$(e2e_bin vexd)" "$d/vexd"
  printf '%032x\n' "$((0x5eed0000 + i))" >"$d/machine-id"
  cat >"$d/vexdconf.json5" <<EOF
{
  DispatcherURL: '$url',
  MaxSimulations: 2,
  VexdSimulationsDir: '$d/work',
  OrvixServerURL: 'http://$hub:8280',
  BookingSplaySeconds: $splay,
}
EOF
done
start_pool() {
  local i d
  for ((i = 1; i <= pool; i++)); do
    d=$E2E_DIR/pool/d$i
    e2e_start -C "$d" "d$i" ip netns exec "d$i" unshare --mount \
      sh -c 'mount --bind "$1" /etc/machine-id && exec "$2"' sh "$d/machine-id" "$d/vexd"
  done
}
stop_pool() {
  local i
  for ((i = 1; i <= pool; i++)); do kill -TERM "$(e2e_pid "d$i")"; done
  for ((i = 1; i <= pool; i++)); do e2e_stop "d$i" 60; done
}
# started N: how many daemons have logged their first booking decision
# since their log was last moved aside.
started() {
  local i n=0
  for ((i = 1; i <= pool; i++)); do
    grep -sqF "Finished RebuildSimulatorList" "$E2E_DIR/pool/d$i/vexd.log" && n=$((n + 1))
  done
  echo "$n"
}
_all_started() { (($(started) >= pool)); }
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
all_ticks() {
  local i
  for ((i = 1; i <= pool; i++)); do printf '%s ' "$(ticks "$(e2e_pid "d$i")")"; done
}
now() { date -u +%Y-%m-%dT%H:%M:%S.%NZ; }

start_pool
e2e_wait_until 300 "$pool daemons starting" _all_started
idle_from=$(now)
idle_t0=$(all_ticks)
sleep "$idle_seconds"
idle_t1=$(all_ticks)
idle_to=$(now)

cat >config.json5 <<EOF
{SimulationName: 'pool bench', Standin: {RunSeconds: $job_seconds, ResultBytes: 100000}}
EOF
tar -czf job.tar.gz config.json5
data='{"Command":"NewSimulation","Username":"bench","Data":{"FileContent":"","OriginalFilename":"job.tar.gz","Name":"job.tar.gz","Priority":0,"Description":"","URL":""}}'
for ((j = 0; j < jobs; j++)); do
  curl -sS --max-time 10 -o /dev/null -F "data=$data" \
    -F "file=@job.tar.gz;type=application/octet-stream" "$url/command"
done
busy_from=$(now)
busy_t0=$(all_ticks)
sleep "$busy_seconds"
busy_t1=$(all_ticks)
busy_to=$(now)
peak_rss=""
for ((i = 1; i <= pool; i++)); do
  peak_rss+="$(awk '/^VmHWM:/ { print $2 }' "/proc/$(e2e_pid "d$i")/status") "
done

stop_pool
for ((i = 1; i <= pool; i++)); do mv "$E2E_DIR/pool/d$i/vexd.log" "$E2E_DIR/pool/d$i/first.log"; done
restart_from=$(now)
start_pool
sleep "$restart_seconds"
restart_to=$(now)
e2e_wait_until 300 "$pool daemons restarting" _all_started
stop_pool
# The jobs still in a daemon's hands: their folders, one SID per line.
find "$E2E_DIR"/pool/d*/work/simulations -mindepth 1 -maxdepth 1 -type d -printf '%f\n' \
  >held.txt 2>/dev/null || true

echo
echo "pool: $pool daemons, $(nproc) CPUs; $jobs jobs of $job_seconds s submitted; BookingSplaySeconds $splay"
python3 - "$requests" "$hz" "$pool" "$idle_from" "$idle_to" "$busy_from" "$busy_to" \
  "$restart_from" "$restart_to" "$idle_t0" "$idle_t1" "$busy_t0" "$busy_t1" "$peak_rss" \
  held.txt <<'PY'
import collections, datetime, json, random, statistics, sys

(log, hz, pool, idle_from, idle_to, busy_from, busy_to, restart_from, restart_to,
 idle_t0, idle_t1, busy_t0, busy_t1, peak_rss, held_file) = sys.argv[1:]
hz, pool = int(hz), int(pool)

def when(text):  # RFC 3339 with nanoseconds, as both sides write it
    return datetime.datetime.fromisoformat(text[:26].rstrip("Z") + "+00:00")

entries = [json.loads(line) for line in open(log)]
daemon = [e for e in entries if e.get("username") == "vexd"]

def window(a, b):
    a, b = when(a), when(b)
    return [e for e in daemon if a <= when(e["time"]) < b], (b - a).total_seconds()

def spread(values, unit, fmt="%.1f"):
    values = sorted(values)
    return "min %s, median %s, max %s %s" % (
        fmt % values[0], fmt % statistics.median(values), fmt % values[-1], unit)

def cpu_per_hour(t0, t1, seconds):
    return [(int(b) - int(a)) / hz * 3600 / seconds for a, b in zip(t0.split(), t1.split())]

def fields(e):  # a command's members, wherever its record carries them
    body = e.get("body") if isinstance(e.get("body"), dict) else {}
    data = body.get("Data")
    return {**body, **data} if isinstance(data, dict) else body

def per_machine(es):
    return collections.Counter(fields(e)["MachineID"] for e in es if fields(e).get("MachineID"))

booked = collections.Counter()
for e in daemon:
    reply = e.get("reply") or {}
    if e.get("command") == "Book" and isinstance(reply, dict) and isinstance(reply.get("json"), dict):
        sid = reply["json"].get("SID")
        if sid:
            booked[sid] += 1
reported = {fields(e).get("SID") for e in daemon
            if e.get("command") in ("EndSimulation", "SimulationError") and e.get("status") == 200}
held = {int(line) for line in open(held_file) if line.strip().isdigit()}
running = (set(booked) - reported) & held
lost = set(booked) - reported - held

rss = [int(x) / 1024 for x in peak_rss.split()]
print("peak RSS per daemon: " + spread(rss, "MiB"))
idle, idle_s = window(idle_from, idle_to)
busy, busy_s = window(busy_from, busy_to)
burst, burst_s = window(restart_from, restart_to)
print("CPU per daemon, idle: " + spread(cpu_per_hour(idle_t0, idle_t1, idle_s), "s per hour"))
print("CPU per daemon, busy: " + spread(cpu_per_hour(busy_t0, busy_t1, busy_s), "s per hour"))
for name, es, s in (("idle", idle, idle_s), ("busy", busy, busy_s), ("restart", burst, burst_s)):
    kinds = collections.Counter(e.get("command") or e.get("path") for e in es)
    per = [60 * c / s for c in per_machine(es).values()] or [0]
    seconds = collections.Counter(e["time"][:19] for e in es)
    print("requests to the dispatcher, %s (%.0f s): %.2f per daemon per minute (%s); "
          "by daemon naming itself: %s; busiest second: %d" % (
              name, s, 60 * len(es) / s / pool, ", ".join("%s %d" % kv for kv in sorted(kinds.items())),
              spread(per, "per minute"), max(seconds.values(), default=0)))
# The restart's busiest second against its mean rate, and against the same
# number of requests thrown uniformly at random over the same seconds (the
# busiest second that chance alone gives a pool of this size).
restart_mean = len(burst) / burst_s
restart_busiest = max(collections.Counter(e["time"][:19] for e in burst).values(), default=0)
chance = statistics.mean(
    max(collections.Counter(random.randrange(int(burst_s)) for _ in burst).values(), default=0)
    for _ in range(1000))
print("restart: busiest second %d requests, mean %.2f per second = %.1fx the mean; "
      "the same requests at uniformly random times: busiest second %.1f on average = %.1fx" % (
          restart_busiest, restart_mean, restart_busiest / restart_mean if restart_mean else 0,
          chance, chance / restart_mean if restart_mean else 0))
twice = sorted(sid for sid, n in booked.items() if n > 1)
print("jobs: booked %d, reported %d, still held by a daemon at the end %d, "
      "lost (booked, neither reported nor held) %d %s; booked twice %d %s" % (
          len(booked), len(reported), len(running), len(lost), sorted(lost)[:10],
          len(twice), twice[:10]))
busy_books = sum(1 for e in busy if e.get("command") == "Book")
busy_ends = sum(1 for e in busy if e.get("command") in ("EndSimulation", "SimulationError"))
allowed = pool * busy_s / 60 + busy_ends
print("baseline, the booking rule in the same busy window: %d Book (one per daemon per minute) "
      "+ %d end reports = %d; measured %d requests = %.2fx" % (
          pool * busy_s / 60, busy_ends, allowed, len(busy), len(busy) / allowed))
steady = 60 * len(busy) / busy_s / pool
restart = 60 * len(burst) / burst_s / pool
print("10,000 workers: %.0f requests/s at steady state (busy), %.0f requests/s idle, "
      "%.0f requests/s in the minute after all restart at once" % (
          10000 * steady / 60, 10000 * 60 * len(idle) / idle_s / pool / 60,
          10000 * restart / 60))
PY
e2e_pass
