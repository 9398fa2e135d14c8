#!/usr/bin/env bash
# The simulator stand-ins as the daemon meets them: installed into the
# private /usr/local/orvix, asked for their version, two launchers running
# jobs side by side on the first free status ports, and the orvlink helpers
# shut down through their ports.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"

bin=/usr/local/orvix/bin

# The version query, read the way the daemon reads it: exit status 0, the
# trimmed output, everything after the first "version ".
simulator_version() {
  local out
  out=$("$bin/simulator" -v 2>/dev/null) || e2e_fail "simulator -v exited non-zero"
  out=$(printf '%s' "$out" | sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//')
  [[ $out == *"version "* ]] || e2e_fail "simulator -v printed no 'version ': $out"
  printf '%s\n' "${out#*"version "}"
}

e2e_install_standins 1.3-20240101T0000
for prog in simulator orvshell orvlink; do
  [[ -x $bin/$prog ]] || e2e_fail "$bin/$prog was not installed"
done
e2e_assert_eq 1.3-20240101T0000 "$(simulator_version)" "installed version"
# The same programs installed again under another version report that one.
e2e_install_standins 1.3-20241021T1621
e2e_assert_eq 1.3-20241021T1621 "$(simulator_version)" "reinstalled version"

# A dispatcher that records what the launchers tell it, one JSON line each.
cat >recorder.py <<'PY'
import http.server, json, sys
class Recorder(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(sys.argv[2], "a") as f:
            f.write(json.dumps({"Path": self.path, "Body": json.loads(body)}) + "\n")
        self.send_response(200)
        self.end_headers()
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Recorder).serve_forever()
PY
e2e_start recorder python3 recorder.py 8250 "$E2E_DIR/told.jsonl"
e2e_wait_port 8250

# Two jobs as the daemon lays them out; the first job file uses the JSON5
# that job files are written in.
mkdir -p sims/42/data sims/43
echo "Date,Open" >sims/42/data/orvixdb.csv
cat >sims/42/job.json5 <<'EOF'
// a simulation job
{
  Name: 'EURUSD sweep', /* single quotes, unquoted names */
  "Standin": {
    RunSeconds: 300,
    FinishFile: 'finish',  // the scenario ends the run when its checks are done
    ResultBytes: 1234,
    ReportFds: true,
    TellDispatcher: true,   // trailing commas too
  },
}
EOF
printf '{"Standin": {"RunSeconds": 300, "FinishFile": "finish", "TellDispatcher": false}}\n' \
  >sims/43/job.json5

start_job() {  # SID [extra launcher arguments]
  local sid=$1 dir=$E2E_DIR/sims/$1
  shift
  e2e_start -C "$dir" -o "$dir/sim.log" "sim$sid" "$bin/orvshell" -c "$dir/job.json5" \
    -SID "$sid" -DISPATCHER http://127.0.0.1:8250 "$@"
}
start_job 42 -db "$E2E_DIR/sims/42/data/orvixdb.csv"
e2e_wait_port 8090
start_job 43
e2e_wait_port 8091

# Each answers on its own port with its own SID and a full status record.
check_status() {  # PORT SID
  local reply
  reply=$(curl -sS --max-time 5 "http://127.0.0.1:$1/status")
  e2e_assert_eq "$2" "$(e2e_json 'r["SID"]' <<<"$reply")" "SID on port $1"
  local wrong
  wrong=$(e2e_json '[k for k, t in {"ProgramStarted": str, "RunDuration": str,
      "ConfigFile": str, "SimulationDateRange": str, "LoopCount": int,
      "GenerationsRequested": int, "CompletedLoops": int, "CompletedGenerations": int,
      "ElapsedTimeLastGen": str, "EstimatedTimeRemaining": str,
      "EstimatedCompletion": str}.items() if type(r.get(k)) is not t]' <<<"$reply")
  e2e_assert_eq "[]" "$wrong" "status members missing or of the wrong type on port $1"
}
check_status 8090 42
check_status 8091 43
e2e_assert_eq "$E2E_DIR/sims/42/job.json5" \
  "$(curl -sS --max-time 5 http://127.0.0.1:8090/status | e2e_json 'r["ConfigFile"]')" "ConfigFile"

# The launcher saw only the three standard descriptors its parent gave it.
sim_log=$E2E_DIR/sims/42/sim.log
e2e_assert_eq "$(printf '0 /dev/null\n1 %s\n2 %s' "$sim_log" "$sim_log")" \
  "$(cat sims/42/standin-fds.log)" "descriptors of the launcher"
e2e_assert_grep sims/42/sim.log "market database $E2E_DIR/sims/42/data/orvixdb.csv found"

# Only the job that asked for it told the dispatcher, with an RFC 3339 estimate.
e2e_wait_line told.jsonl '"SID": 42'
e2e_assert_eq 1 "$(e2e_json_lines told.jsonl 'r["Path"] == "/standin/executing" and
  r["Body"]["SID"] == 42 and re.fullmatch(
  r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)", r["Body"]["DtEstimate"])' | wc -l)" \
  "executing notes for SID 42"
e2e_assert_eq 0 "$(e2e_json_lines told.jsonl 'r["Body"]["SID"] == 43' | wc -l)" \
  "executing notes for SID 43"

# At the end: results in place, port closed, exit status 0.
touch sims/42/finish
e2e_wait_exit sim42 20
e2e_assert_eq 0 "${E2E_STATUS[sim42]}" "exit status of the launcher"
e2e_wait_port_closed 8090 2
e2e_assert_eq 1234 "$(stat -c %s sims/42/finrep.csv)" "size of finrep.csv"
grep -qE '^42,[0-9]+$' sims/42/simstats.csv || e2e_fail "simstats.csv: $(cat sims/42/simstats.csv)"
e2e_assert_grep sims/42/sim.log "SID 42 done, exit status 0"
touch sims/43/finish
e2e_wait_exit sim43 20
e2e_assert_eq 0 "${E2E_STATUS[sim43]}" "exit status of the second launcher"

# orvlink: the first free ports from 8101, each stopped through /shutdown,
# by GET as the daemon asks (through "localhost") and by POST.
e2e_start link1 "$bin/orvlink"
e2e_wait_port 8101
e2e_start link2 "$bin/orvlink"
e2e_wait_port 8102
curl -sS --max-time 5 http://localhost:8101/shutdown >/dev/null
e2e_wait_exit link1 10
e2e_assert_eq 0 "${E2E_STATUS[link1]}" "exit status of orvlink after GET /shutdown"
e2e_wait_port_closed 8101 2
curl -sS --max-time 5 -X POST http://127.0.0.1:8102/shutdown >/dev/null
e2e_wait_exit link2 10
e2e_assert_eq 0 "${E2E_STATUS[link2]}" "exit status of orvlink after POST /shutdown"

e2e_pass
