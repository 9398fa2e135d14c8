#!/usr/bin/env bash
# Booking a large package: how long vexd takes from its Book request to the
# simulator started, and its peak resident memory, while it books a job
# whose package is SIZE_MIB MiB (a .tar.gz of incompressible random data
# under data/, with config.json5 at its root), receives it, unpacks it and
# starts the simulator. Baselines, measured in the same run on the same
# package: `curl -o FILE` receiving the same Book reply from a second
# dispatcher stand-in that holds the same job (its time_total, and its peak
# RSS), and the package's size (ratio peak RSS / package size).
#
# The Book request's time is the one the dispatcher stand-in logs when the
# request arrives (requests.jsonl, nanoseconds); the start's is when vexd's
# log first shows "simulator started", polled every 20 ms.
#
#   bench/vexd_booking_bench.sh     # SIZE_MIB=2048 RUNS=2 BUILD=build/release
#
# Runs as root, in private namespaces made by the end-to-end harness
# (tests/e2e/lib.sh): a private loopback, /usr/local/orvix a private tmpfs
# with the simulator stand-ins, /var/lib/vexd a bind mount of a folder in the
# temp folder (on disk, so that the unpacked package does not sit in
# memory), and the host left unchanged. All files, the package included,
# live in that temp folder, which is removed at the end. Each run starts a
# fresh dispatcher stand-in and daemon; the package is made once.
# Settings (environment): BUILD, SIZE_MIB, RUNS; SKIP_BUILD=1 uses the
# programs already built in BUILD; VELK_E2E_KEEP=1 keeps the temp folder.
set -Eeuo pipefail
bench_dir=$(cd "$(dirname "$0")" && pwd)

if [[ -z ${VELK_E2E_INSIDE:-} ]]; then
  # On the host: build, and hand the programs to the harness as NAME=PATH.
  cd "$bench_dir/.."
  build=${BUILD:-build/release}
  if [[ ! -x /usr/bin/time ]]; then
    echo "/usr/bin/time is missing: installing the Debian package time" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q time >/dev/null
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
# shellcheck source=time_v_fields.sh
source "$bench_dir/time_v_fields.sh"

size_mib=${SIZE_MIB:-2048}
# launcher_gone SID: the launcher of SID has ended (re-checked on each try).
launcher_gone() { [[ -z $(lc_launcher_pid "$1") ]]; }
runs=${RUNS:-2}
url2=http://127.0.0.1:8260  # the second stand-in, for curl

# /var/lib/vexd on disk: a folder of the temp folder over the harness's tmpfs.
mkdir -p "$E2E_DIR/var-lib-vexd"
mount --bind "$E2E_DIR/var-lib-vexd" /var/lib/vexd
e2e_install_standins 1.3-20241021T1621

# The package: config.json5, the data/ entry and one file of random bytes
# (gzip -1: random data does not compress, so a higher level only costs time).
echo "making a package of $size_mib MiB of random data"
mkdir -p pkg/data
cat >pkg/config.json5 <<'EOF'
// The simulator stand-in runs until the file "finish" appears in its folder.
{SimulationName: 'booking bench', Standin: {RunSeconds: 3600, FinishFile: 'finish'}}
EOF
head -c "$((size_mib << 20))" /dev/urandom >pkg/data/random.bin
tar -C pkg -cf - config.json5 data | gzip -1 >job.tar.gz
rm -rf pkg
package_bytes=$(stat -c %s job.tar.gz)
tar -tzvf job.tar.gz

submit() {  # URL FILE: NewSimulation; prints the SID
  local data reply
  data='{"Command":"NewSimulation","Username":"bench","Data":{"FileContent":"","OriginalFilename":"job.tar.gz","Name":"booking bench","Priority":0,"Description":"","URL":""}}'
  reply=$(curl -sS --max-time 900 -F "data=$data" -F "file=@$2;type=application/octet-stream" \
    "$1/command") || e2e_fail "NewSimulation to $1 failed"
  e2e_json 'r["SID"]' <<<"$reply"
}

# book_request_us: when the dispatcher stand-in received the first Book
# request of this run, in microseconds since the epoch.
book_request_us() {
  python3 -c '
import datetime, json, re, sys
for line in open(sys.argv[1]):
    entry = json.loads(line)
    if entry.get("command") != "Book":
        continue
    m = re.match(r"(.*T\d\d:\d\d:\d\d)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)$", entry["time"])
    zone = "+00:00" if m.group(3) == "Z" else m.group(3)
    whole = datetime.datetime.fromisoformat(m.group(1) + zone).timestamp()
    print(int(whole) * 1000000 + int(((m.group(2) or "0") + "000000")[:6]))
    break
' "$LC_STATE/requests.jsonl"
}

# measure_vexd RUN SID: books with the daemon, and prints its figures once
# its log says the simulator started.
measure_vexd() {
  local run=$1 sid=$2 pid hwm rss t0 t1 tbook deadline cpu
  rm -f "$LC_VEXD_LOG"
  t0=$(_e2e_now_us)
  lc_start_vexd 1
  pid=$(e2e_pid vexd)
  # grep -s: the log appears only once the daemon has opened it. Polled
  # more often than e2e_wait_until does, as the moment is the measure.
  deadline=$((t0 + 900000000))
  until grep -qsF "startSimulator: SID=$sid, simulator started" "$LC_VEXD_LOG"; do
    (($(_e2e_now_us) < deadline)) || e2e_fail "timed out waiting for the simulator of SID $sid"
    sleep 0.02
  done
  t1=$(_e2e_now_us)
  tbook=$(book_request_us)
  hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  # user + system CPU of all its threads so far, start-up included
  cpu=$(awk -v hz="$(getconf CLK_TCK)" '{sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / hz}' \
    "/proc/$pid/stat")
  cmp -s job.tar.gz "$LC_SIMS/$sid/job.tar.gz" || e2e_fail "the daemon's copy of the package differs"
  [[ -f $LC_SIMS/$sid/data/random.bin ]] || e2e_fail "the package was not unpacked"
  lc_stop_vexd
  # The launcher outlives the daemon; end it before the next run.
  touch "$LC_SIMS/$sid/finish"
  e2e_wait_until 30 "the end of the launcher of SID $sid" launcher_gone "$sid"
  rm -rf "${LC_SIMS:?}/$sid"
  printf '%s vexd %d %d %.1f %.3f %s\n' "$run" "$hwm" "$rss" "$(((t1 - t0) / 1000))e-3" \
    "$(((t1 - tbook) / 1000))e-3" "$cpu" >>results.txt
}

# measure_curl RUN: Book from the second stand-in with curl into a file.
measure_curl() {
  local run=$1 hwm wall total cpu
  e2e_start dispatcher2 "$(e2e_bin dispatcher_standin)" -listen 127.0.0.1:8260 -state state2 \
    -log "$E2E_DIR/logs/dispatcher2-requests.jsonl"
  e2e_wait_port 8260
  /usr/bin/time -v -o curl-time.txt curl -sS --max-time 900 -X POST \
    -H 'Content-Type: application/json' \
    --data '{"Command":"Book","Username":"bench","Data":{"MachineID":"bench","CPUs":2,"Memory":"64GB","CPUArchitecture":"x86_64","Availability":"always"}}' \
    "$url2/command" -o reply.bin -w '%{time_total}\n' >curl-total.txt
  e2e_stop dispatcher2
  total=$(<curl-total.txt)
  (($(stat -c %s reply.bin) > package_bytes)) || e2e_fail "curl's reply is smaller than the package"
  grep -qa 'name="file"' reply.bin || e2e_fail "curl's reply holds no file part"
  hwm=$(rss_kib curl-time.txt)
  wall=$(wall_s curl-time.txt)
  cpu=$(cpu_s curl-time.txt)
  printf '%s curl %d - %.1f %.3f %s\n' "$run" "$hwm" "$wall" "$total" "$cpu" >>results.txt
  rm -f reply.bin
}

: >results.txt
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) CPUs"
for run in $(seq "$runs"); do
  rm -rf "$LC_STATE" state2
  e2e_start dispatcher "$(e2e_bin dispatcher_standin)" -listen 127.0.0.1:8250 -state "$LC_STATE"
  e2e_wait_port 8250
  sid=$(submit "$LC_URL" job.tar.gz)
  # The second stand-in holds the same queue and the same file (a hard link).
  mkdir -p state2
  cp -al "$LC_STATE/files" state2/
  cp "$LC_STATE/queue.json" state2/
  sync
  # Alternate the order, so neither side always meets the other's writeback.
  if ((run % 2)); then measure_vexd "$run" "$sid"; measure_curl "$run"
  else measure_curl "$run"; measure_vexd "$run" "$sid"; fi
  e2e_stop dispatcher
  echo "run $run done; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
done
rm -rf "$LC_STATE" state2 job.tar.gz

echo
echo "package: $package_bytes bytes ($(awk -v b="$package_bytes" 'BEGIN {printf "%.1f", b / 1048576}') MiB)"
printf '%-4s %-6s %16s %14s %16s %10s %12s %8s\n' run program "peak RSS KiB" "peak RSS MiB" \
  "RSS / package" "wall s" "booking s" "CPU s"
while read -r run prog hwm _ wall booking cpu; do
  awk -v r="$run" -v p="$prog" -v k="$hwm" -v b="$package_bytes" -v w="$wall" -v t="$booking" \
    -v c="$cpu" 'BEGIN {
    printf "%-4s %-6s %16d %14.1f %15.3f%% %10s %12s %8s\n", r, p, k, k / 1024, 100 * k * 1024 / b, w, t, c }'
done <results.txt
awk -v b="$package_bytes" '$2 == "vexd" && $3 > m {m = $3} $2 == "curl" && $3 > c {c = $3} END {
  printf "max vexd peak RSS: %.1f MiB = %.4f of the package (target: below 32 MiB)\n", m / 1024, m * 1024 / b
  printf "max curl peak RSS: %.1f MiB; vexd / curl: %.2f\n", c / 1024, m / c }' results.txt
awk '$2 == "vexd" {v[$1] = $6} $2 == "curl" {c[$1] = $6} END {
  line = "booking vexd / curl per run:"; n = 0
  for (r in v) if (r in c) { q[++n] = v[r] / c[r]; line = line sprintf(" run %s %.2f", r, q[n]) }
  for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (q[j] < q[i]) { t = q[i]; q[i] = q[j]; q[j] = t }
  if (n) line = line sprintf("; median %.2f (target: at most 1.2)", n % 2 ? q[(n + 1) / 2] : (q[n / 2] + q[n / 2 + 1]) / 2)
  print line }' results.txt
echo "wall s: vexd from its start to the simulator started (start-up, Book, transfer, unpack);" \
  "curl the whole Book request (/usr/bin/time)"
echo "booking s: vexd from the Book request reaching the dispatcher stand-in to the simulator" \
  "started; curl its time_total (connect, Book request, whole reply written)"
echo "CPU s: user + system of all threads, vexd's start-up included"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit 0
