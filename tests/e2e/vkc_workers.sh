#!/usr/bin/env bash
# vkc's worker view against a small pool: three real daemons, each in a
# network namespace of its own with its metrics port on MetricsAddress (one
# running a job, one paused, one held back by its free-disk guard), one
# address that never answers and one that answers something that is not
# HTTP. Checks the table, the JSON document, the workers file that replaces
# the Workers setting, and the time: under 3 s, also for 50 workers of
# which 10 never answer.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"

vkc=$(e2e_bin vkc)
peers=$(dirname "$0")/metrics_peers.py
hub=10.77.0.1
url=http://$hub:8250
version=1.3-20241021T1621

mkdir -p /run/netns
mount -t tmpfs tmpfs /run/netns
ip link add br0 type bridge
ip addr add "$hub/16" dev br0
ip link set br0 up
addr() { echo "10.77.1.$(($1 + 2))"; }
for i in 1 2 3; do
  ip netns add "d$i"
  ip link add "v$i" type veth peer name eth0 netns "d$i"
  ip link set "v$i" master br0 up
  ip -n "d$i" addr add "$(addr "$i")/16" dev eth0
  ip -n "d$i" link set eth0 up
  ip -n "d$i" link set lo up
done

mkdir -p dispatcher
e2e_start dispatcher "$(e2e_bin dispatcher_standin)" -listen "$hub:8250" -state dispatcher
e2e_wait_port 8250 60 "$hub"
e2e_install_standins "$version"
e2e_start maker "$(e2e_bin maker_standin)" -listen "$hub:8280" \
  -bin "$(dirname "$(e2e_bin orvshell)")" -versions "$version"
e2e_wait_port 8280 60 "$hub"

# Daemon i: MaxSimulations i + 1; the third asks for more free disk than
# any machine has.
for i in 1 2 3; do
  d=$E2E_DIR/pool/d$i
  mkdir -p "$d/work"
  cp "$(e2e_bin vexd)" "$d/vexd"
  printf '%032x\n' "$((0x77000000 + i))" >"$d/machine-id"
  min_free=0
  [[ $i == 3 ]] && min_free=1000000000000
  cat >"$d/vexdconf.json5" <<CONF
{
  DispatcherURL: '$url',
  MaxSimulations: $((i + 1)),
  VexdSimulationsDir: '$d/work',
  OrvixServerURL: 'http://$hub:8280',
  MetricsAddress: '0.0.0.0:9251',
  MinFreeDiskMiB: $min_free,
}
CONF
done
start_daemon() {
  local d=$E2E_DIR/pool/d$1
  e2e_start -C "$d" "d$1" ip netns exec "d$1" unshare --mount \
    sh -c 'mount --bind "$1" /etc/machine-id && exec "$2"' sh "$d/machine-id" "$d/vexd"
  e2e_wait_port 9251 60 "$(addr "$1")"
}
# metric I NAME: the sample's value on daemon I's metrics port.
metric() {
  curl -sS --max-time 5 "http://$(addr "$1"):9251/metrics" | awk -v n="$2" '$1 == n { print $2 }'
}
_metric_is() { [[ $(metric "$1" "$2") == "$3" ]]; }

# One job, booked by the first daemon before the others start.
cat >config.json5 <<'JOB'
{SimulationName: 'workers view', Standin: {RunSeconds: 300}}
JOB
tar -czf job.tar.gz config.json5
data='{"Command":"NewSimulation","Username":"e2e","Data":{"FileContent":"","OriginalFilename":"job.tar.gz","Name":"job.tar.gz","Priority":0,"Description":"","URL":""}}'
curl -sS --max-time 10 -o /dev/null -F "data=$data" \
  -F "file=@job.tar.gz;type=application/octet-stream" "$url/command"
start_daemon 1
e2e_wait_until 60 "the job running on d1" _metric_is 1 vexd_simulations_running 1
start_daemon 2
start_daemon 3
ip netns exec d2 curl -sS --max-time 10 -o /dev/null http://127.0.0.1:8251/PauseBooking
e2e_wait_until 30 "d2 paused" _metric_is 2 vexd_booking_paused 1
e2e_wait_until 60 "d3's free-disk guard" _metric_is 3 vexd_disk_low 1

# The silent and the garbage port, on the hub.
e2e_start hub_peers python3 "$peers" --host "$hub" --silent 1 --garbage 1 --out hub-peers.txt
e2e_wait_until 20 "the hub's peers" test -s hub-peers.txt
silent=$(awk '$1 == "silent" { print $2 }' hub-peers.txt)
garbage=$(awk '$1 == "garbage" { print $2 }' hub-peers.txt)

cat >"$HOME/.vkcrc" <<RC
{ Workers: ['$(addr 1):9251', '$(addr 2):9251', '$(addr 3):9251', '$silent', '$garbage'] }
RC

# timed OUT COMMAND...: runs COMMAND with its output in OUT and prints the
# seconds it took.
timed() {
  local out=$1 t0 t1
  shift
  t0=$EPOCHREALTIME
  "$@" >"$out"
  t1=$EPOCHREALTIME
  python3 -c 'import sys; print("%.3f" % (float(sys.argv[2]) - float(sys.argv[1])))' "$t0" "$t1"
}
under_3s() { python3 -c 'import sys; sys.exit(not float(sys.argv[1]) < 3.0)' "$1"; }

took=$(timed table.log "$vkc" -action workers)
echo "vkc -action workers: ${took}s"
under_3s "$took" || e2e_fail "the table took ${took}s"
cat table.log
row() { grep -F "│$1" table.log | head -1; }
row_has() {  # ADDRESS TEXT...
  local line
  line=$(row "$1")
  [[ -n $line ]] || e2e_fail "no row for $1"
  shift
  for text in "$@"; do
    [[ $line == *"$text"* ]] || e2e_fail "row '$line' lacks '$text'"
  done
}
row_has "$(addr 1):9251" "│up " "│1/2 " "│$version " "GiB" "│$(date +%Y-)"
row_has "$(addr 2):9251" "│paused " "│0/3 "
row_has "$(addr 3):9251" "│low disk " "│0/4 "
row_has "$silent" "│down " "│timed out "
row_has "$garbage" "│down " "│not HTTP "
e2e_assert_grep table.log "Pool: 3 of 5 workers up, 1/9 slots busy"
[[ $(grep -c '^│' table.log) == 6 ]] || e2e_fail "not a header and five rows"
! grep -q $'\e' table.log || e2e_fail "an escape character reached the terminal"
# The rows are in the order of the list.
[[ $(awk -F'│' '/^│[0-9]/ { gsub(/ /, "", $2); printf "%s ", $2 }' table.log) == \
  "$(addr 1):9251 $(addr 2):9251 $(addr 3):9251 $silent $garbage " ]] ||
  e2e_fail "rows out of order"

took=$(timed workers.json "$vkc" -json -action workers)
echo "vkc -json -action workers: ${took}s"
under_3s "$took" || e2e_fail "the JSON took ${took}s"
python3 - workers.json "$(addr 1)" "$(addr 2)" "$(addr 3)" "$silent" "$garbage" "$version" \
  <<'PY' || e2e_fail "the JSON document (workers.json)"
import json, sys, time
doc = json.load(open(sys.argv[1]))
a1, a2, a3, silent, garbage, version = sys.argv[2:]
rows = doc["workers"]
assert [r["address"] for r in rows] == [a1 + ":9251", a2 + ":9251", a3 + ":9251", silent, garbage], rows
keys = ["address", "state", "reason", "simulations_running", "simulations_max",
        "simulator_version", "last_booking_attempt", "up_since", "disk_free_bytes"]
assert all(list(r) == keys for r in rows), rows
assert [r["state"] for r in rows] == ["up", "paused", "low disk", "down", "down"], rows
assert [r["reason"] for r in rows] == [None, None, None, "timed out", "not HTTP"], rows
assert [(r["simulations_running"], r["simulations_max"]) for r in rows] == [
    (1, 2), (0, 3), (0, 4), (None, None), (None, None)], rows
assert all(r["simulator_version"] == version for r in rows[:3]), rows
assert all(r["disk_free_bytes"] > 0 for r in rows[:3]), rows
now = time.time()
def when(text):
    import datetime
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()
assert all(now - 600 < when(r["up_since"]) <= now + 1 for r in rows[:3]), rows
# The booking time comes with the loop's first tick, a minute after start.
last = [r["last_booking_attempt"] for r in rows[:3]]
assert all(t is None or now - 600 < when(t) <= now + 1 for t in last), rows
assert all(r[k] is None for r in rows[3:] for k in keys[3:]), rows
assert doc["pool"] == {"workers": 5, "up": 3, "slots_busy": 1, "slots_total": 9}, doc["pool"]
PY

# A workers file replaces the Workers setting, in its own order.
cat >pool.txt <<LIST
# the paused one, then the broken one
$(addr 2):9251
   $garbage   # answers nonsense
LIST
"$vkc" -json -workers pool.txt -action workers >subset.json
e2e_assert_eq "$(addr 2):9251 $garbage" \
  "$(e2e_json '" ".join(w["address"] for w in r["workers"])' <subset.json)" "workers of pool.txt"

# 50 workers, 10 of them silent: 40 ports serving a real daemon's page.
curl -sS --max-time 5 -o page.txt "http://$(addr 1):9251/metrics"
e2e_start many_peers python3 "$peers" --host 127.0.0.1 --page page.txt --serve 40 --silent 10 \
  --out many.txt
e2e_wait_until 20 "50 peers" test -s many.txt
awk '{ print $2 }' many.txt | shuf >many-list.txt
took=$(timed many.json "$vkc" -json -workers many-list.txt -action workers)
echo "vkc -json -action workers, 50 workers, 10 silent: ${took}s"
under_3s "$took" || e2e_fail "50 workers took ${took}s"
e2e_assert_eq '{"workers":50,"up":40,"slots_busy":40,"slots_total":80}' \
  "$(e2e_json 'r["pool"]' <many.json)" "the pool of 50"
e2e_assert_eq 10 "$(e2e_json 'sum(w["reason"] == "timed out" for w in r["workers"])' <many.json)" \
  "silent workers"

e2e_stop many_peers
e2e_stop hub_peers
for i in 1 2 3; do e2e_stop "d$i" 30; done
e2e_pass
