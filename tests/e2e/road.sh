#!/usr/bin/env bash
# The road of one job on one machine: a JSON5 job and a package job are
# submitted with `vkc add`, booked by vexd, launched, found, polled, archived
# and reported; their directories are removed, the dispatcher holds each
# results archive with the expected members, and `vkc` lists both in the
# completed queue as "Ar" with their completion date.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"
source "$(dirname "$0")/lifecycle_lib.sh"

vkc=$(e2e_bin vkc)
lc_start_dispatcher

e2e_private_account_home
echo "{ DispatcherHost: '$LC_URL/' }" >"$HOME/.vkcrc"

cat >road.json5 <<'EOF2'
// a JSON5 job: the simulator stand-in runs until told to finish
{
  SimulationName: 'road json5',
  Standin: {RunSeconds: 300, FinishFile: 'finish', TellDispatcher: true},
}
EOF2
mkdir -p pkg/data
cat >pkg/config.json5 <<'EOF2'
{ SimulationName: 'road package', Standin: {RunSeconds: 300, FinishFile: 'finish'} }
EOF2
echo "date,open,close" >pkg/data/orvixdb.csv
tar -C pkg -czf road.tar.gz config.json5 data

"$vkc" -action add -file road.json5 >add1.out 2>&1 || e2e_fail "vkc add road.json5: $(cat add1.out)"
"$vkc" -action add -file road.tar.gz >add2.out 2>&1 || e2e_fail "vkc add road.tar.gz: $(cat add2.out)"
e2e_assert_grep add1.out 'Add Job Response: '
e2e_assert_grep add2.out 'Add Job Response: '
sid1=$(sed 's/^Add Job Response: //' add1.out | e2e_json 'r["SID"]')
sid2=$(sed 's/^Add Job Response: //' add2.out | e2e_json 'r["SID"]')

"$vkc" -action list >queued.out || e2e_fail "vkc list failed"
e2e_assert_grep queued.out "│$(printf '%-3s' "$sid1")│0  │Qd│"

# The first attempt books the first job at once; the loop's next tick, a
# minute later, books the second.
lc_start_vexd 2
for sid in "$sid1" "$sid2"; do
  e2e_wait_until 100 "the launcher of SID $sid" _lc_has_launcher "$sid"
  e2e_wait_line "$LC_VEXD_LOG" "found running simulator for SID $sid @ " 30
  touch "$LC_SIMS/$sid/finish"
  lc_wait_state "$sid" 4 60
  e2e_wait_until 10 "removal of $LC_SIMS/$sid" test ! -e "$LC_SIMS/$sid"
done

e2e_assert_eq "road.json5 finrep.csv simstats.csv sim.log standin-fds.log" \
  "$(lc_results_members "$sid1")" "results of the JSON5 job"
e2e_assert_eq "config.json5 finrep.csv simstats.csv sim.log standin-fds.log road.tar.gz" \
  "$(lc_results_members "$sid2")" "results of the package job"
e2e_assert_eq 2 "$(lc_requests 'r["command"] == "EndSimulation"' | wc -l)" "EndSimulation reports"

"$vkc" -action done >done.out || e2e_fail "vkc done failed"
today=$(date +'%b %-d, %Y')
for sid in "$sid1" "$sid2"; do
  row=$(grep "^│$(printf '%-3s' "$sid")│" done.out) || e2e_fail "SID $sid is not in the completed queue: $(cat done.out)"
  [[ $row == *"│Ar│"* ]] || e2e_fail "SID $sid is not Archived in the listing: $row"
  [[ $row == *"│$today "* ]] || e2e_fail "SID $sid shows no completion date of today ($today): $row"
done

lc_stop_vexd
e2e_pass
