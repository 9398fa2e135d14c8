#!/usr/bin/env bash
# A real Prometheus (Debian's prometheus server) scrapes the daemon's
# read-only metrics port every second: the target is down before the daemon
# starts, up while it runs and down again after it stops; the counters move
# with a job's road, as Prometheus' query API tells. The control routes are
# not on the metrics port. Before that, a bad MetricsAddress ends the daemon
# at start-up, and a taken port leaves it running without the listener.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
source "$(dirname "$0")/lifecycle_lib.sh"

# scripts/install-deps installs it, so its absence is a fault, not a skip.
command -v prometheus >/dev/null ||
  e2e_fail "prometheus is not installed (scripts/install-deps installs it)"

METRICS_PORT=9251
PROM=http://127.0.0.1:9090

cat >prometheus.yml <<EOF2
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: vexd
    static_configs:
      - targets: ['127.0.0.1:$METRICS_PORT']
EOF2
e2e_start prometheus prometheus --config.file="$E2E_DIR/prometheus.yml" \
  --storage.tsdb.path="$E2E_DIR/tsdb" --web.listen-address=127.0.0.1:9090
_prom_ready() { curl -sSf --max-time 2 -o /dev/null "$PROM/-/ready" 2>/dev/null; }
e2e_wait_until 60 "Prometheus to be ready" _prom_ready

# prom_query EXPR [TIME]: the value of the single sample that EXPR gives
# (at TIME, default now), or nothing when it gives none or several.
prom_query() {
  local args=(--data-urlencode "query=$1")
  [[ -z ${2:-} ]] || args+=(--data-urlencode "time=$2")
  curl -sS --max-time 5 -G "${args[@]}" "$PROM/api/v1/query" |
    e2e_json 'r["data"]["result"][0]["value"][1] if r["status"] == "success" and len(r["data"]["result"]) == 1 else ""'
}
_prom_is() { [[ $(prom_query "$1") == "$2" ]]; }
# prom_wait EXPR VALUE [SECONDS]: until Prometheus gives VALUE for EXPR.
prom_wait() {
  e2e_wait_until "${3:-30}" "Prometheus to give $2 for $1" _prom_is "$1" "$2"
}
# prom_eq EXPECTED EXPR [TIME]
prom_eq() { e2e_assert_eq "$1" "$(prom_query "$2" "${3:-}")" "$2${3:+ at $3}"; }

# Nothing listens yet: the target is down.
prom_wait 'up{job="vexd"}' 0

lc_start_dispatcher

# A setting that is not host:port ends the daemon at start-up.
LC_VEXD_EXTRA="MetricsAddress: '$METRICS_PORT'," lc_start_vexd 2
e2e_wait_exit vexd 60
e2e_assert_eq 1 "${E2E_STATUS[vexd]}" "exit status of vexd with a bad MetricsAddress"
e2e_assert_grep "$LC_VEXD_LOG" "Bad MetricsAddress \"$METRICS_PORT\": missing port in address"

# A port that is taken (Prometheus' own) is logged; the daemon runs on.
LC_VEXD_EXTRA="MetricsAddress: '127.0.0.1:9090'," lc_start_vexd 2
e2e_wait_line "$LC_VEXD_LOG" \
  "ERROR: metrics listener not started: listen tcp 127.0.0.1:9090: bind: address already in use" 60
e2e_wait_port 8251 60
e2e_wait_line "$LC_VEXD_LOG" "Started in normal mode" 30
lc_stop_vexd
e2e_wait_port_closed 8251

LC_VEXD_EXTRA="MetricsAddress: '127.0.0.1:$METRICS_PORT', StatusPollSeconds: 1," lc_start_vexd 2
e2e_wait_port 8251 60
e2e_wait_port "$METRICS_PORT" 10
e2e_wait_line "$LC_VEXD_LOG" "Starting metrics listener on 127.0.0.1:$METRICS_PORT"

# The metrics port answers the page and nothing of the control API.
code() { curl -sS --max-time 10 -o /dev/null -w '%{http_code}' "$@"; }
e2e_assert_eq 200 "$(code "http://127.0.0.1:$METRICS_PORT/metrics")" "GET /metrics"
e2e_assert_eq 200 "$(code -I "http://127.0.0.1:$METRICS_PORT/metrics")" "HEAD /metrics"
for route in /Status /PauseBooking /Shutdown /InstallOrvix /; do
  e2e_assert_eq 404 "$(code -X POST "http://127.0.0.1:$METRICS_PORT$route")" "POST $route"
  e2e_assert_eq 404 "$(code "http://127.0.0.1:$METRICS_PORT$route")" "GET $route"
done
e2e_assert_eq 404 "$(code -X POST "http://127.0.0.1:$METRICS_PORT/metrics")" "POST /metrics"
e2e_assert_eq '"Paused":false' \
  "$(curl -sS --max-time 10 http://127.0.0.1:8251/Status | grep -o '"Paused":false')" \
  "booking after the metrics port's 404s"

prom_wait 'up{job="vexd"}' 1
# The first attempt at start-up found an empty queue; no job has started.
prom_wait 'vexd_booking_attempts_total{outcome="no_job"}' 1
prom_eq 0 vexd_jobs_started_total
before=$(date +%s.%N)
prom_eq 0 vexd_jobs_started_total "$before"

cat >job.json5 <<'JOB'
// runs until the scenario lets it finish
{SimulationName: 'prometheus', Standin: {RunSeconds: 300, FinishFile: 'finish', TellDispatcher: true}}
JOB
sid=$(lc_submit job.json5)
# The next booking attempt comes with the loop's next minute.
e2e_wait_until 90 "the launcher of SID $sid" _lc_has_launcher "$sid"
prom_wait vexd_simulations_running 1
prom_wait vexd_jobs_started_total 1

touch "$LC_SIMS/$sid/finish"
lc_wait_state "$sid" 4 60
prom_wait 'vexd_end_reports_total{outcome="accepted"}' 1
prom_wait vexd_simulations_running 0

results_bytes=$(stat -c %s "$LC_STATE/results/$sid/results.tar.gz")
# Before the job, as Prometheus stored it, and now.
prom_eq 0 vexd_jobs_started_total "$before"
prom_eq 0 'vexd_end_reports_total{outcome="accepted"}' "$before"
prom_eq 0 vexd_upload_bytes_total "$before"
prom_eq 1 'vexd_booking_attempts_total{outcome="job"}'
prom_eq "$results_bytes" vexd_upload_bytes_total
prom_eq "$results_bytes" vexd_archive_bytes_total
prom_eq 1 'max_over_time(vexd_simulations_running[10m])'
prom_eq 1 'changes(vexd_jobs_started_total[10m])'
# The process metrics arrive with the daemon's own.
prom_eq 1 'count(process_cpu_seconds_total{job="vexd"} > 0)'
prom_eq 1 'count(process_open_fds{job="vexd"} < process_max_fds{job="vexd"})'
prom_eq 1 'count(process_resident_memory_bytes{job="vexd"} > 1e6)'
prom_eq 1 'count(abs(process_start_time_seconds - vexd_start_time_seconds) < 2)'
prom_eq 1 'up{job="vexd"}'

# A stopped daemon is a target down.
lc_stop_vexd
prom_wait 'up{job="vexd"}' 0
e2e_stop prometheus 20
e2e_pass
