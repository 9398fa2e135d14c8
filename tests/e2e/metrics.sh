#!/usr/bin/env bash
# The metrics page of the control API after a job's whole road: booked,
# run, archived and reported; names, types and values in the Prometheus
# text format 0.0.4.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
source "$(dirname "$0")/lifecycle_lib.sh"

METRICS=http://127.0.0.1:8251/metrics
lc_start_dispatcher
cat >job.json5 <<'JOB'
// runs until the scenario lets it finish
{SimulationName: 'metrics', Standin: {RunSeconds: 300, FinishFile: 'finish', TellDispatcher: true}}
JOB
sid=$(lc_submit job.json5)
dir=$LC_SIMS/$sid

lc_start_vexd 2
e2e_wait_port 8251 60

# metric NAME_WITH_LABELS: the sample's value on a fresh scrape.
metric() {
  curl -sS --max-time 10 "$METRICS" | awk -v n="$1" '$1 == n { print $2 }'
}
_metric_is() { [[ $(metric "$1") == "$2" ]]; }
_metric_positive() { python3 -c 'import sys; sys.exit(not float(sys.argv[1] or 0) > 0)' "$(metric "$1")"; }

lc_wait_launcher "$sid" >/dev/null
e2e_wait_until 30 "one simulation running" _metric_is vexd_simulations_running 1
e2e_assert_eq 2 "$(metric vexd_simulations_max)" "vexd_simulations_max"
e2e_assert_eq 1 "$(metric 'vexd_booking_attempts_total{outcome="job"}')" "bookings that started a job"
e2e_assert_eq 1 "$(metric vexd_jobs_started_total)" "jobs started"
e2e_assert_eq 0 "$(metric vexd_archive_bytes_total)" "archive bytes before the job ends"

touch "$dir/finish"
lc_wait_state "$sid" 4 60
e2e_wait_until 10 "removal of $dir" test ! -e "$dir"
e2e_wait_until 20 "no simulation running" _metric_is vexd_simulations_running 0
# The daily task refreshes the market data at start-up.
e2e_wait_until 60 "a market-data refresh" _metric_positive vexd_last_market_data_refresh_timestamp_seconds
curl -sS --max-time 10 -o /dev/null "http://127.0.0.1:8251/PauseBooking"

curl -sS --max-time 10 -D metrics-headers.log -o metrics-page.log "$METRICS"
e2e_assert_grep metrics-headers.log "Content-Type: text/plain; version=0.0.4; charset=utf-8"
results_bytes=$(stat -c %s "$LC_STATE/results/$sid/results.tar.gz")
version=$("$(e2e_bin vexd)" -v | sed 's/^Velk Vexd version: //')
python3 - metrics-page.log "$results_bytes" "$version" <<'PY' || e2e_fail "metrics page (metrics-page.log below)"
import re, sys, time
text = open(sys.argv[1]).read()
results_bytes, version = int(sys.argv[2]), sys.argv[3]
types, helps, samples = {}, {}, {}
sample_re = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})? (\S+)$')
for line in text.splitlines():
    if line.startswith("# HELP "):
        name, help_text = line[7:].split(" ", 1)
        helps[name] = help_text
    elif line.startswith("# TYPE "):
        name, kind = line[7:].split(" ")
        assert name not in types, "family declared twice: " + name
        types[name] = kind
    else:
        m = sample_re.match(line)
        assert m, "not a sample line: %r" % line
        name, labels, value = m.groups()
        family = re.sub(r"_(sum|count)$", "", name) if name not in types else name
        assert family in types, "sample before its TYPE: " + line
        float(value)
        samples[name + (labels or "")] = float(value)

expected_types = {
    "vexd_build_info": "gauge", "vexd_start_time_seconds": "gauge",
    "vexd_simulations_running": "gauge", "vexd_simulations_max": "gauge",
    "vexd_booking_paused": "gauge", "vexd_installation_pending": "gauge",
    "vexd_disk_low": "gauge", "vexd_min_free_disk_bytes": "gauge",
    "vexd_simulator_info": "gauge", "vexd_disk_free_bytes": "gauge",
    "vexd_booking_attempts_total": "counter", "vexd_jobs_started_total": "counter",
    "vexd_end_reports_total": "counter", "vexd_error_reports_total": "counter",
    "vexd_end_reports_waiting_retry": "gauge", "vexd_archive_build_seconds": "summary",
    "vexd_archive_bytes_total": "counter", "vexd_upload_bytes_total": "counter",
    "vexd_last_booking_attempt_timestamp_seconds": "gauge",
    "vexd_last_job_started_timestamp_seconds": "gauge",
    "vexd_last_market_data_refresh_timestamp_seconds": "gauge",
    "process_start_time_seconds": "gauge", "process_resident_memory_bytes": "gauge",
    "process_cpu_seconds_total": "counter", "process_open_fds": "gauge",
    "process_max_fds": "gauge",
}
assert types == expected_types, "families: %s" % types
for name, kind in types.items():
    assert name in helps, "no HELP for " + name
    if name.startswith("vexd_") and kind in ("counter", "summary"):
        assert "not kept across restarts" in helps[name], "help of %s: %s" % (name, helps[name])

now = time.time()
want = {
    'vexd_build_info{version="%s"}' % version: 1,
    "vexd_simulations_running": 0, "vexd_simulations_max": 2,
    "vexd_booking_paused": 1, "vexd_installation_pending": 0,
    "vexd_disk_low": 0, "vexd_min_free_disk_bytes": 0,
    'vexd_booking_attempts_total{outcome="job"}': 1,
    'vexd_booking_attempts_total{outcome="failed"}': 0,
    "vexd_jobs_started_total": 1,
    'vexd_end_reports_total{outcome="accepted"}': 1,
    'vexd_end_reports_total{outcome="refused"}': 0,
    'vexd_end_reports_total{outcome="failed"}': 0,
    'vexd_error_reports_total{outcome="accepted"}': 0,
    'vexd_error_reports_total{outcome="refused"}': 0,
    'vexd_error_reports_total{outcome="failed"}': 0,
    "vexd_end_reports_waiting_retry": 0,
    "vexd_archive_build_seconds_count": 1,
    "vexd_archive_bytes_total": results_bytes,
    "vexd_upload_bytes_total": results_bytes,
}
for key, value in want.items():
    assert samples.get(key) == value, "%s: want %s, got %s" % (key, value, samples.get(key))
# No tick of the loop has come yet (the first is a minute after start).
assert 'vexd_booking_attempts_total{outcome="no_job"}' in samples
assert samples["vexd_last_booking_attempt_timestamp_seconds"] == 0
assert 0 < samples["vexd_archive_build_seconds_sum"] < 60
assert samples['vexd_simulator_info{version="1.3-20241021T1621"}'] == 1, samples
assert samples["vexd_disk_free_bytes"] > 0
for key in ("vexd_start_time_seconds", "vexd_last_job_started_timestamp_seconds",
            "vexd_last_market_data_refresh_timestamp_seconds"):
    assert now - 300 < samples[key] <= now + 1, "%s: %s, now %s" % (key, samples[key], now)
assert samples["vexd_start_time_seconds"] <= samples["vexd_last_job_started_timestamp_seconds"]
# The process is the daemon: started within a second of its own start time,
# with memory, CPU time and descriptors in use, under its descriptor limit.
assert abs(samples["process_start_time_seconds"] - samples["vexd_start_time_seconds"]) < 2
assert samples["process_resident_memory_bytes"] > 1 << 20
assert samples["process_cpu_seconds_total"] > 0
assert 3 <= samples["process_open_fds"] < samples["process_max_fds"]
PY

lc_stop_vexd
e2e_pass
