#!/usr/bin/env bash
# What a starting daemon does with each job the dispatcher reports for its
# machine, by the job's state and what its simulation directory holds; and
# which folders it deletes. One daemon start takes up all of them:
#   Executing, simulator answering        re-attached, polled, Archived when it stops
#   Executing, old-finrep.csv.bak         archived and reported
#   Executing, no result file             Rebook (a new launcher)
#   Booked, finrep.csv                    archived and reported
#   Booked, only the package              Rebook (a new launcher, with -db)
#   Booked, no folder                     Rebook
#   Finished, results.tar.gz              that very archive sent with EndSimulation
#   Finished, simstats.csv only           archived and reported
#   Finished, nothing                     Rebook
#   Finished, damaged results.tar.gz      rebuilt from finrep.csv, then reported
#   Archived or Error                     folder kept as it is, nothing sent
#   folder 0<SID> of a reported job       kept; folders abc and 999 deleted
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
source "$(dirname "$0")/lifecycle_lib.sh"

lc_start_dispatcher

# job NAME: submits a job that runs until its folder holds "finish".
job() {
  printf '{SimulationName: "%s", Standin: {RunSeconds: 300, FinishFile: "finish", TellDispatcher: false}}\n' \
    "$1" >"$1.json5"
  lc_submit "$1.json5"
}
# folder SID [FILE=CONTENT...]: the simulation directory with those files.
folder() {
  local d=$LC_SIMS/$1 entry
  shift
  mkdir -p "$d"
  for entry in "$@"; do
    mkdir -p "$(dirname "$d/${entry%%=*}")"
    printf '%s' "${entry#*=}" >"$d/${entry%%=*}"
  done
}

running=$(job running)
bak=$(job bak)
rerun=$(job rerun)
booked_done=$(job booked_done)
mkdir -p pkg/data
printf '{SimulationName: "pkg", Standin: {RunSeconds: 300, FinishFile: "finish"}}\n' >pkg/cfg.json5
printf 'date,close\n2024-10-21,1.5\n' >pkg/data/orvixdb.csv
tar -czf job.tar.gz -C pkg cfg.json5 data/ data/orvixdb.csv
package=$(lc_submit job.tar.gz)
lost=$(job lost)
with_archive=$(job with_archive)
stats=$(job stats)
nothing=$(job nothing)
damaged=$(job damaged)
archived=$(job archived)
failed=$(job failed)

mkdir -p $LC_SIMS
folder "$running" running.json5="$(cat running.json5)"
lc_run_simulator "$running" running.json5
e2e_wait_port 8090
folder "$bak" bak.json5="{}" old-finrep.csv.bak=old
folder "$rerun"
folder "$booked_done" booked_done.json5="{}" finrep.csv=rows
folder "$package"
cp job.tar.gz "$LC_SIMS/$package/"
folder "$with_archive" with_archive.json5="{}" finrep.csv=rows
tar -czf own.tar.gz -C "$LC_SIMS/$with_archive" finrep.csv
mv own.tar.gz "$LC_SIMS/$with_archive/results.tar.gz"
cp "$LC_SIMS/$with_archive/results.tar.gz" with_archive.tar.gz
folder "$stats" simstats.csv=gens
folder "$nothing" nothing.json5="{}"
folder "$damaged" finrep.csv=rows
# Cut before its gzip trailer, as a full disk or a copy by hand may leave it.
head -c "$(($(stat -c %s with_archive.tar.gz) - 6))" with_archive.tar.gz >"$LC_SIMS/$damaged/results.tar.gz"
folder "0$archived" finrep.csv=kept
folder "$failed" sim.log=kept
folder abc notes.csv=x
folder 999 finrep.csv=x

for sid in "$running" "$bak" "$rerun"; do lc_assign "$sid" 2; done
for sid in "$booked_done" "$package" "$lost"; do lc_assign "$sid" 1; done
for sid in "$with_archive" "$stats" "$nothing" "$damaged"; do lc_assign "$sid" 3; done
lc_assign "$archived" 4
lc_assign "$failed" 5

lc_start_vexd 20
e2e_wait_line "$LC_VEXD_LOG" "Finished RebuildSimulatorList" 60
e2e_assert_grep "$LC_VEXD_LOG" "VEXD: dispatcher reports 12 simulations belonging to this machine"
e2e_assert_grep "$LC_VEXD_LOG" "Deleting simulation not found in dispatcher: 999"
e2e_assert_grep "$LC_VEXD_LOG" "Deleting simulation not found in dispatcher: abc"
e2e_assert_eq 2 "$(grep -c 'Deleting simulation not found' "$LC_VEXD_LOG")" "folders deleted"
[[ ! -e $LC_SIMS/abc && ! -e $LC_SIMS/999 ]] || e2e_fail "unreported folders are still there"

# Re-attached, not started again.
e2e_assert_grep "$LC_VEXD_LOG" "vexd >>>> connected with running simulator for sid = $running"
e2e_assert_eq "$(e2e_pid "sim-$running")" "$(lc_launcher_pid "$running")" "launcher of the running job"

# Ended from their files.
for sid in "$bak" "$booked_done" "$with_archive" "$stats" "$damaged"; do lc_wait_state "$sid" 4 30; done
e2e_assert_eq "bak.json5" "$(lc_results_members "$bak")" "archive of the Executing job with old-finrep.csv.bak"
e2e_assert_grep "$LC_VEXD_LOG" "vexd >>>> booked simulation recovered"
cmp -s with_archive.tar.gz "$LC_STATE/results/$with_archive/results.tar.gz" ||
  e2e_fail "the existing results.tar.gz was not the one sent"
e2e_assert_eq "simstats.csv" "$(lc_results_members "$stats")" "archive of the Finished job with simstats.csv"
e2e_assert_grep "$LC_VEXD_LOG" "vexd >>>> Simulation: $damaged - $LC_SIMS/$damaged/results.tar.gz is not a complete archive"
e2e_assert_eq "finrep.csv" "$(lc_results_members "$damaged")" "rebuilt archive of the damaged one"

# Booked again, and started again.
e2e_assert_grep "$LC_VEXD_LOG" "vexd >>>> rebooking sid = $rerun"
e2e_assert_grep "$LC_VEXD_LOG" "Simulation for SID: $lost - Missing config file in directory: $LC_SIMS/$lost"
e2e_assert_grep "$LC_VEXD_LOG" "vexd >>>> REBOOKING SID: $nothing TO PROPERLY GENERATE RESULTS"
for sid in "$rerun" "$package" "$lost" "$nothing"; do
  e2e_assert_eq 1 "$(lc_requests 'r["command"] == "Rebook" and "\"SID\":'"$sid"'}" in r["raw"]' | wc -l)" \
    "Rebook requests for SID $sid"
  lc_wait_launcher "$sid" >/dev/null
done
e2e_wait_line "$LC_SIMS/$package/sim.log" "market database $LC_SIMS/$package/data/orvixdb.csv found"
e2e_assert_eq 4 "$(lc_requests 'r["command"] == "Rebook"' | wc -l)" "Rebook requests"

# Archived and Error jobs: nothing sent, folders as they were.
e2e_assert_eq kept "$(cat "$LC_SIMS/0$archived/finrep.csv")" "finrep.csv of the Archived job"
e2e_assert_eq kept "$(cat "$LC_SIMS/$failed/sim.log")" "sim.log of the Error job"
[[ ! -e $LC_SIMS/0$archived/results.tar.gz ]] || e2e_fail "the Archived job's folder was archived"
e2e_assert_eq 5 "$(lc_state "$failed")" "state of the Error job"
e2e_assert_eq 0 "$(lc_requests 'r.get("command") and ("\"SID\":'"$archived"'," in r["raw"] or "\"SID\":'"$failed"'," in r["raw"])' | wc -l)" \
  "requests about the Archived and Error jobs"

# The re-attached simulator is polled to its end.
touch "$LC_SIMS/$running/finish"
lc_wait_state "$running" 4 60
e2e_assert_eq "running.json5 finrep.csv simstats.csv sim.log standin-fds.log" \
  "$(lc_results_members "$running")" "archive of the re-attached job"

lc_stop_vexd
e2e_pass
