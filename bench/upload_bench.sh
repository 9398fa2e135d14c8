#!/usr/bin/env bash
# Results upload: the daemon's way of sending results.tar.gz with its end
# report (a "data" field, then the archive streamed from disk as the "file"
# part) against `curl -F` sending the same form, both to the same loopback
# sink that reads and drops the body. Wall time, CPU time and peak RSS of
# each, under /usr/bin/time -v, in alternating order; medians.
#
#   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target multipart_send_bench
#   bench/upload_bench.sh            # SIZE_MIB=500 RUNS=5 BUILD=build/release
set -euo pipefail
# shellcheck source=time_v_fields.sh
source "$(dirname "$0")/time_v_fields.sh"

build=${BUILD:-build/release}
size_mib=${SIZE_MIB:-500}
runs=${RUNS:-5}
bench=$build/bench/multipart_send_bench
[[ -x $bench ]] || { echo "build $bench first" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "needs /usr/bin/time (Debian package: time)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velk-upload-bench.XXXXXX")
sink_pid=
cleanup() {
  [[ -n $sink_pid ]] && kill "$sink_pid" 2>/dev/null && wait "$sink_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A results archive is compressed: random bytes stand in for it. Read once
# so both sides send from the page cache.
head -c "$((size_mib << 20))" /dev/urandom >"$work/results.tar.gz"
cat "$work/results.tar.gz" >/dev/null

"$bench" sink >"$work/sink.out" 2>/dev/null &
sink_pid=$!
for _ in $(seq 100); do [[ -s $work/sink.out ]] && break; sleep 0.05; done
url="http://127.0.0.1:$(head -1 "$work/sink.out")/command"
data='{"Command":"EndSimulation","Username":"vexd","SID":17,"Filename":"results.tar.gz","Message":""}'

# The body length the sink saw for the last request.
last_body() { tail -1 "$work/sink.out"; }
ours() {
  /usr/bin/time -v "$bench" send "$url" "$work/results.tar.gz" 2>"$work/ours.$run"
  ours_body=$(last_body)
}
theirs() {
  /usr/bin/time -v curl -sS -o /dev/null --fail --form-string "data=$data" \
    -F "file=@$work/results.tar.gz;filename=results.tar.gz;type=application/octet-stream" \
    "$url" 2>"$work/curl.$run"
  curl_body=$(last_body)
}
row() { printf '%-4s %-22s %12s %10s %10s %14s\n' "$run" "$1" "$(rss_mib "$2")" "$(wall_s "$2")" "$(cpu_s "$2")" "$3"; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) CPUs; file $size_mib MiB"
printf '%-4s %-22s %12s %10s %10s %14s\n' run program "peak RSS MiB" "wall s" "cpu s" "body bytes"
for run in $(seq "$runs"); do
  if ((run % 2)); then ours; theirs; else theirs; ours; fi
  row multipart_send_bench "$work/ours.$run" "$ours_body"
  row "curl -F" "$work/curl.$run" "$curl_body"
  # Each body holds the whole file plus the form's few hundred bytes.
  for body in "$ours_body" "$curl_body"; do
    ((body > size_mib << 20 && body < (size_mib << 20) + 4096)) ||
      { echo "a body of $body bytes does not hold the whole file" >&2; exit 1; }
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
ours_wall=$(for r in $(seq "$runs"); do wall_s "$work/ours.$r"; done | median)
curl_wall=$(for r in $(seq "$runs"); do wall_s "$work/curl.$r"; done | median)
ours_cpu=$(for r in $(seq "$runs"); do cpu_s "$work/ours.$r"; done | median)
curl_cpu=$(for r in $(seq "$runs"); do cpu_s "$work/curl.$r"; done | median)
ours_rss=$(for r in $(seq "$runs"); do rss_mib "$work/ours.$r"; done | sort -n | tail -1)
curl_rss=$(for r in $(seq "$runs"); do rss_mib "$work/curl.$r"; done | sort -n | tail -1)
awk -v o="$ours_wall" -v c="$curl_wall" -v oc="$ours_cpu" -v cc="$curl_cpu" -v r="$ours_rss" -v cr="$curl_rss" 'BEGIN {
  printf "median wall: ours %.2f s, curl -F %.2f s, ratio %.2f\n", o, c, o / c
  printf "median cpu: ours %.2f s, curl -F %.2f s, ratio %.2f\n", oc, cc, (cc > 0 ? oc / cc : 0)
  printf "max peak RSS: ours %.1f MiB, curl -F %.1f MiB\n", r, cr }'
