#!/usr/bin/env bash
# Packages and what their content does to a machine with one slot. A file
# listed before its folder's entry unpacks, and the job runs. A package
# whose entry would land outside its folder, or that holds no .json5 file,
# can never run: the job ends at once with SimulationError naming the
# fault and the slot is free again, so the next job runs. A restart books
# none of them again.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
source "$(dirname "$0")/lifecycle_lib.sh"

lc_start_dispatcher
mkdir -p pkg/data
printf 'date,close\n2024-10-21,1.5\n' >pkg/data/orvixdb.csv
printf '{SimulationName: "bad", Standin: {RunSeconds: 1}}\n' >pkg/cfg.json5
python3 - <<'PY'
import io, tarfile
with tarfile.open("escape.tar.gz", "w:gz") as t:
    for name, data in (("cfg.json5", b"{SimulationName: 'escape'}\n"), ("../escape.csv", b"x\n")):
        info = tarfile.TarInfo(name)
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
    info = tarfile.TarInfo("data/")
    info.type = tarfile.DIRTYPE
    t.addfile(info)
PY
tar -czf noconfig.tar.gz -C pkg data/
escape=$(lc_submit escape.tar.gz)
noconfig=$(lc_submit noconfig.tar.gz)

printf '{SimulationName: "order", Standin: {RunSeconds: 300, FinishFile: "finish"}}\n' >pkg/cfg.json5
tar -czf order.tar.gz -C pkg --no-recursion cfg.json5 data/orvixdb.csv data/
order=$(lc_submit order.tar.gz)
dir=$LC_SIMS/$order

# The first attempt comes at once: the escaping package.
lc_start_vexd 1
lc_wait_state "$escape" 5 60
e2e_assert_eq "bookAndRunSimulation: error extracting archive $LC_SIMS/$escape/escape.tar.gz: refusing archive entry ../escape.csv: it would land outside $LC_SIMS/$escape" \
  "$(lc_message "$escape")" "message of the package with an escaping entry"
[[ ! -e $LC_SIMS/escape.csv ]] || e2e_fail "an entry landed outside its job folder"

# A restart takes up nothing, and its first attempt books the next job.
lc_stop_vexd
lc_start_vexd 1
e2e_wait_line "$LC_VEXD_LOG" "Finished RebuildSimulatorList" 30
lc_wait_state "$noconfig" 5 60
e2e_assert_eq "bookAndRunSimulation: package noconfig.tar.gz holds no .json5 configuration file" \
  "$(lc_message "$noconfig")" "message of the package without a configuration"

# The slot is free again: the loop's next tick books the last job.
e2e_wait_until 90 "the launcher of SID $order" _lc_has_launcher "$order"
pid=$(lc_launcher_pid "$order")
e2e_assert_eq "$(printf '%s\n' /usr/local/orvix/bin/orvshell -c "$dir/cfg.json5" -SID "$order" \
  -DISPATCHER "$LC_URL" -db "$dir/data/orvixdb.csv")" "$(lc_args "$pid")" "launcher arguments"
e2e_wait_line "$dir/sim.log" "market database $dir/data/orvixdb.csv found"
e2e_wait_line "$LC_VEXD_LOG" "found running simulator for SID $order" 30
touch "$dir/finish"
lc_wait_state "$order" 4 60

lc_stop_vexd
lc_start_vexd 1
e2e_wait_line "$LC_VEXD_LOG" "Finished RebuildSimulatorList" 30
e2e_assert_eq 0 "$(lc_requests 'r["command"] == "Rebook"' | wc -l)" "Rebook requests"
e2e_assert_eq "5 5 4" "$(lc_state "$escape") $(lc_state "$noconfig") $(lc_state "$order")" \
  "states of the three jobs"
lc_stop_vexd
e2e_pass
