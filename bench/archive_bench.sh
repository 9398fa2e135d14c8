#!/usr/bin/env bash
# Results archive benchmark: WriteTarGz (through bench/tar_gz_bench) against
# GNU "tar czf" on the same generated CSV-like files in the same run. Prints
# wall time, CPU time and peak memory of each run, the medians, the ratios
# and the archive sizes.
#
# Settings (environment): VELK_BENCH_BUILD (build/release), VELK_BENCH_DIR
# (/tmp/velk-archive-bench), VELK_BENCH_MIB (1024), VELK_BENCH_FILES (8),
# VELK_BENCH_RUNS (3), VELK_BENCH_KEEP (0: the data and archives are
# deleted at the end; 1 keeps the data for a later run).
# VELK_BENCH_DATA picks the data, one or both of (blank-separated, each
# measured in turn):
#   regular  rows with one slowly moving price at five decimals (default)
#   market   tick data: twelve instruments, irregular microsecond times,
#            varying spreads, full-precision computed columns
# VELK_BENCH_CANDIDATES names the writers besides "tar czf", blank-
# separated (default: ours):
#   ours         WriteTarGz with its default options
#   igzipN       WriteTarGz with igzip at level N (1-3)
#   zlibN        WriteTarGz with zlib at level N in parallel blocks (zlib: 6)
#   libdeflateN  WriteTarGz with libdeflate at level N in parallel blocks
#   pigz         tar piped through "pigz -p <CPUs> -6" (pigz must be installed)
# Each round runs every writer once; the order rotates from round to round
# so no writer always runs first on a machine that others share.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VELK_BENCH_BUILD:-build/release}
work=${VELK_BENCH_DIR:-/tmp/velk-archive-bench}
mib=${VELK_BENCH_MIB:-1024}
files=${VELK_BENCH_FILES:-8}
runs=${VELK_BENCH_RUNS:-3}
keep=${VELK_BENCH_KEEP:-0}
read -r -a candidates <<<"${VELK_BENCH_CANDIDATES:-ours}"
read -r -a data_sets <<<"${VELK_BENCH_DATA:-regular}"

if [ ! -x /usr/bin/time ]; then
  apt-get install -y time >/dev/null
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target tar_gz_bench -j 2 >/dev/null
bench="$build/bench/tar_gz_bench"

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

# run_writer <label>: writes "$work/<label>.tar.gz" from "$data".
run_writer() {
  local out="$work/$1.tar.gz"
  rm -f "$out"
  case $1 in
    ours) measure ours "$bench" write "$out" "$data" ;;
    tar) measure tar tar -C "$data" -czf "$out" "${names[@]}" ;;
    zlib) measure zlib "$bench" write "$out" "$data" zlib 6 ;;
    igzip[0-3] | zlib[0-9] | libdeflate[0-9] | libdeflate1[0-2])
      measure "$1" "$bench" write "$out" "$data" "${1%%[0-9]*}" "${1##*[a-z]}"
      ;;
    pigz) measure pigz tar -C "$data" -I "pigz -p $(nproc) -6" -cf "$out" "${names[@]}" ;;
    *) echo "unknown writer $1" >&2 && exit 2 ;;
  esac
}

# Fails unless the archive is exactly one gzip member that a single zlib
# stream reads to its last byte.
check_one_member() {
  python3 - "$1" <<'PY'
import sys, zlib
d = zlib.decompressobj(31)
with open(sys.argv[1], "rb") as f:
    while chunk := f.read(1 << 20):
        d.decompress(chunk, 0)
        if d.eof:
            break
    rest = d.unused_data + f.read()
if not d.eof or rest:
    sys.exit(sys.argv[1] + " is not exactly one gzip member")
PY
}

median() { awk -v l="$1" -v f="$2" '$1 == l { print $f }' "$3" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# measure_data_set <kind>: generates the data (once; kept with
# VELK_BENCH_KEEP=1), runs the rounds, checks the archives and prints the
# summary.
measure_data_set() {
  local kind=$1
  data="$work/data-$kind"
  local marker="$work/generated-$kind-$mib-MiB-$files-files"
  if [ ! -e "$marker" ]; then
    rm -rf "$data" "$work"/generated-"$kind"-*
    "$bench" generate "$data" "$mib" "$files" "$kind"
    touch "$marker"
  fi
  mapfile -t names < <(cd "$data" && ls -1 | LC_ALL=C sort)
  cat "$data"/* >/dev/null # both sides read from the page cache

  local writers=(tar "${candidates[@]}")
  local results="$work/results-$kind.txt"
  : >"$results"
  echo "data set: $kind"
  local i k n=${#writers[@]}
  for ((i = 1; i <= runs; i++)); do
    for ((k = 0; k < n; k++)); do
      run_writer "${writers[$(((i - 1 + k) % n))]}" | sed "s/^/round $i: /" | tee -a "$results"
    done
  done
  sed -i 's/^round [0-9]*: //' "$results"

  # Every archive holds the same members with the same bytes; ours are
  # exactly one gzip member that a single zlib stream reads to its end.
  local w
  for w in "${writers[@]}"; do
    gzip -t "$work/$w.tar.gz"
    diff <(tar -tzf "$work/$w.tar.gz") <(printf '%s\n' "${names[@]}")
    case $w in
      tar | pigz) ;;
      *)
        check_one_member "$work/$w.tar.gz"
        # The members' contents one after the other, in one pass.
        cmp <(tar -xzOf "$work/$w.tar.gz") <(cd "$data" && cat "${names[@]}")
        ;;
    esac
  done

  local tar_wall tar_cpu tar_size input_mib wall cpu rss size
  tar_wall=$(median tar 2 "$results")
  tar_cpu=$(median tar 4 "$results")
  tar_size=$(stat -c %s "$work/tar.tar.gz")
  input_mib=$(du -sm --apparent-size "$data" | cut -f1)
  echo
  echo "data set: $kind; input: ${input_mib} MiB in ${#names[@]} files; rounds: $runs; $(nproc) CPUs; baseline: tar czf"
  printf "%-12s %10s %7s %10s %7s %14s %7s %9s\n" writer "wall s" ratio "CPU s" ratio "archive bytes" ratio "RSS MiB"
  for w in "${writers[@]}"; do
    wall=$(median "$w" 2 "$results")
    cpu=$(median "$w" 4 "$results")
    rss=$(median "$w" 3 "$results")
    size=$(stat -c %s "$work/$w.tar.gz")
    printf "%-12s %10.2f %7s %10.2f %7s %14d %7s %9.1f\n" "$w" "$wall" "$(ratio "$wall" "$tar_wall")" \
      "$cpu" "$(ratio "$cpu" "$tar_cpu")" "$size" "$(awk -v a="$size" -v b="$tar_size" 'BEGIN { printf "%.4f", a / b }')" \
      "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')"
  done
  echo "(medians over the rounds; RSS is the peak resident set)"
  echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
  rm -f "$work"/*.tar.gz
}

mkdir -p "$work"
for kind in "${data_sets[@]}"; do
  case $kind in
    regular | market) measure_data_set "$kind" ;;
    *) echo "unknown data set $kind" >&2 && exit 2 ;;
  esac
done
if [ "$keep" != 1 ]; then
  rm -rf "$work"
fi
