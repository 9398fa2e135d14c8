# Sourced by the benchmarks that run programs under `/usr/bin/time -v`:
# readers of its report file, and the median of numbers on standard input.
#   "Maximum resident set size (kbytes): N"
#   "Elapsed (wall clock) time (h:mm:ss or m:ss): M:SS.ss"
#   "User time (seconds): U" and "System time (seconds): S"
rss_kib() { awk -F': ' '/Maximum resident set size/ {print $2}' "$1"; }
rss_mib() { awk -F': ' '/Maximum resident set size/ {printf "%.1f\n", $2/1024}' "$1"; }
wall_s() { awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,t,":"); s=0; for(i=1;i<=n;i++) s=s*60+t[i]; print s}' "$1"; }
cpu_s() { awk -F': ' '/User time|System time/ {s+=$2} END {printf "%.2f", s}' "$1"; }
median() { sort -n | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
