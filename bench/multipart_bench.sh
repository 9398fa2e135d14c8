#!/usr/bin/env bash
# Multipart reply to disk: a loopback server replies with a multipart body
# whose "file" part is SIZE_MIB MiB (generated while sending). We receive it
# through the streaming path into a file and report peak RSS against the data
# size, and wall time against `curl -o` of the same reply.
#
#   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target multipart_recv_bench
#   bench/multipart_bench.sh            # SIZE_MIB=500 RUNS=3 BUILD=build/release
set -euo pipefail
# shellcheck source=time_v_fields.sh
source "$(dirname "$0")/time_v_fields.sh"

build=${BUILD:-build/release}
size_mib=${SIZE_MIB:-500}
runs=${RUNS:-3}
bench=$build/bench/multipart_recv_bench
[[ -x $bench ]] || { echo "build $bench first" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "needs /usr/bin/time (Debian package: time)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velk-mp-bench.XXXXXX")
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$bench" serve "$size_mib" >"$work/port" &
server_pid=$!
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.05; done
url="http://127.0.0.1:$(head -1 "$work/port")/command"

ours() { /usr/bin/time -v "$bench" recv "$url" "$work/part" 2>"$work/ours.$run"; }
theirs() {
  /usr/bin/time -v curl -sS -o "$work/whole" -H 'Content-Type: application/json' \
    --data '{"Command":"Book","Username":"vexd","Data":null}' "$url" 2>"$work/curl.$run"
}
row() { printf '%-4s %-22s %12s %10s %10s\n' "$run" "$1" "$(rss_mib "$2")" "$(wall_s "$2")" "$(cpu_s "$2")"; }

printf '%-4s %-22s %12s %10s %10s\n' run program "peak RSS MiB" "wall s" "cpu s"
for run in $(seq "$runs"); do
  rm -f "$work/part" "$work/whole"
  # Alternate the order so neither side always meets the other's writeback.
  if ((run % 2)); then ours; theirs; else theirs; ours; fi
  "$bench" verify "$work/part" "$size_mib"
  row multipart_recv_bench "$work/ours.$run"
  row "curl -o (whole body)" "$work/curl.$run"
done
ours_wall=$(for r in $(seq "$runs"); do wall_s "$work/ours.$r"; done | median)
curl_wall=$(for r in $(seq "$runs"); do wall_s "$work/curl.$r"; done | median)
ours_rss=$(for r in $(seq "$runs"); do rss_mib "$work/ours.$r"; done | sort -n | tail -1)
awk -v o="$ours_wall" -v c="$curl_wall" -v r="$ours_rss" -v d="$size_mib" 'BEGIN {
  printf "median wall: ours %.2f s, curl -o %.2f s, ratio %.2f\n", o, c, o / c
  printf "max peak RSS: ours %.1f MiB for %d MiB of data (%.1f%%)\n", r, d, 100 * r / d }'
echo "file part: $size_mib MiB ($(stat -c %s "$work/part") bytes saved, verified);" \
  "curl saved $(stat -c %s "$work/whole") bytes"
