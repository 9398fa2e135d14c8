#!/usr/bin/env bash
# Results archive benchmark: WriteTarGz (through bench/tar_gz_bench) against
# GNU "tar czf" on the same generated CSV-like files in the same run. Prints
# wall time and peak memory of each run, the medians and the ratio.
#
# Settings (environment): VELK_BENCH_BUILD (build/release), VELK_BENCH_DIR
# (/tmp/velk-archive-bench), VELK_BENCH_MIB (1024), VELK_BENCH_FILES (8),
# VELK_BENCH_RUNS (3). The data is generated once and reused by later runs.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VELK_BENCH_BUILD:-build/release}
work=${VELK_BENCH_DIR:-/tmp/velk-archive-bench}
mib=${VELK_BENCH_MIB:-1024}
files=${VELK_BENCH_FILES:-8}
runs=${VELK_BENCH_RUNS:-3}

if [ ! -x /usr/bin/time ]; then
  apt-get install -y time >/dev/null
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target tar_gz_bench -j 2 >/dev/null
bench="$build/bench/tar_gz_bench"

data="$work/data"
marker="$work/generated-$mib-MiB-$files-files"
mkdir -p "$work"
if [ ! -e "$marker" ]; then
  rm -rf "$data" "$work"/generated-*
  "$bench" generate "$data" "$mib" "$files"
  touch "$marker"
fi
mapfile -t names < <(cd "$data" && ls -1 | LC_ALL=C sort)
cat "$data"/* >/dev/null  # both sides read from the page cache

# measure <label> <command...>: runs the command under /usr/bin/time -v and
# prints "<label> <wall seconds> <peak RSS KiB> <CPU seconds>". CPU time
# (user + system, children included) is steadier than wall time on a busy
# machine.
measure() {
  local label=$1
  shift
  /usr/bin/time -v -o "$work/time.txt" "$@"
  awk -v label="$label" '
    /Elapsed \(wall clock\)/ {
      n = split($NF, p, ":"); s = 0
      for (i = 1; i <= n; i++) s = s * 60 + p[i]
    }
    /Maximum resident set size/ { rss = $NF }
    /User time \(seconds\)|System time \(seconds\)/ { cpu += $NF }
    END { printf "%s %.2f %d %.2f\n", label, s, rss, cpu }' "$work/time.txt"
}

results="$work/results.txt"
: >"$results"
for ((i = 1; i <= runs; i++)); do
  rm -f "$work/ours.tar.gz" "$work/tar.tar.gz"
  measure ours "$bench" write "$work/ours.tar.gz" "$data" | tee -a "$results"
  measure tar tar -C "$data" -czf "$work/tar.tar.gz" "${names[@]}" | tee -a "$results"
done

# Both archives hold the same members with the same bytes.
gzip -t "$work/ours.tar.gz"
diff <(tar -tzf "$work/ours.tar.gz") <(tar -tzf "$work/tar.tar.gz")
for n in "${names[@]}"; do
  cmp <(tar -xzOf "$work/ours.tar.gz" "$n") "$data/$n"
done

median() { awk -v l="$1" -v f="$2" '$1 == l { print $f }' "$results" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ours_wall=$(median ours 2)
tar_wall=$(median tar 2)
ours_rss=$(median ours 3)
ours_cpu=$(median ours 4)
tar_cpu=$(median tar 4)
tar_rss=$(median tar 3)
input_mib=$(du -sm --apparent-size "$data" | cut -f1)
echo
echo "input: ${input_mib} MiB in ${#names[@]} files; runs: $runs; $(nproc) CPUs"
echo "archive sizes: ours $(stat -c %s "$work/ours.tar.gz") bytes, tar $(stat -c %s "$work/tar.tar.gz") bytes"
printf "median wall time: WriteTarGz %.2f s, tar czf %.2f s, ratio %.2f\n" \
  "$ours_wall" "$tar_wall" "$(awk -v a="$ours_wall" -v b="$tar_wall" 'BEGIN { print a / b }')"
printf "median CPU time: WriteTarGz %.2f s, tar czf %.2f s, ratio %.2f\n" \
  "$ours_cpu" "$tar_cpu" "$(awk -v a="$ours_cpu" -v b="$tar_cpu" 'BEGIN { print a / b }')"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "median peak RSS: WriteTarGz %.1f MiB, tar czf %.1f MiB\n" \
  "$(awk -v k="$ours_rss" 'BEGIN { print k / 1024 }')" "$(awk -v k="$tar_rss" 'BEGIN { print k / 1024 }')"
