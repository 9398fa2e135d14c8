#!/usr/bin/env bash
# The harness end to end with the dispatcher stand-in: a job submitted with
# NewSimulation, booked back as a multipart reply, and run by hand on the
# launcher stand-in, which is then found on its status port with the
# booked SID.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"

state=$E2E_DIR/dispatcher
mkdir -p "$state"
e2e_start dispatcher "$(e2e_bin dispatcher_standin)" -listen 127.0.0.1:8250 -state "$state"
e2e_wait_port 8250
e2e_install_standins 1.3-20241021T1621
command_url=http://127.0.0.1:8250/command

cat >job.json5 <<'EOF'
// submitted by the harness smoke scenario
{
  SimulationName: 'smoke',
  Standin: {RunSeconds: 300, FinishFile: 'finish', TellDispatcher: true},
}
EOF

# NewSimulation: the envelope in "data", the job file in "file".
data='{"Command":"NewSimulation","Username":"u","Data":{"FileContent":"","OriginalFilename":"job.json5","Name":"n","Priority":0,"Description":"","URL":""}}'
code=$(curl -sS --max-time 10 -o new.out -w '%{http_code}' \
  -F "data=$data" -F "file=@job.json5;type=application/octet-stream" "$command_url")
[[ $code == 200 || $code == 201 ]] || e2e_fail "NewSimulation answered $code: $(cat new.out)"

# Book: the job comes back as a multipart reply, "json" first, then "file".
book='{"Command":"Book","Username":"vexd","Data":{"MachineID":"'$E2E_MACHINE_ID'","CPUs":10,"Memory":"64GB","CPUArchitecture":"ARM64","Availability":"always"}}'
ctype=$(curl -sS --max-time 10 -o book.out -w '%{content_type}' \
  -H 'Content-Type: application/json' --data-binary "$book" "$command_url")
[[ $ctype == multipart/* && $ctype == *boundary=* ]] ||
  e2e_fail "Book reply is not multipart: Content-Type '$ctype': $(head -c 300 book.out)"
parts=$(e2e_split_multipart book.out "$ctype" book)
e2e_assert_eq "json file" "$(awk '{ print $1 }' <<<"$parts" | xargs)" "parts of the Book reply"
sid=$(e2e_json 'r["SID"]' <book/1.json)
file=$(e2e_json 'r["SimulationFilename"]' <book/1.json)
[[ $sid =~ ^[0-9]+$ && $sid != 0 ]] || e2e_fail "Book reply names no SID: $(cat book/1.json)"
cmp -s book/2.file job.json5 || e2e_fail "the booked file differs from the submitted one"

# Lay the job out as the daemon would and start the launcher on it by hand.
dir=/var/lib/vexd/simulations/$sid
mkdir -p "$dir"
cp book/2.file "$dir/$file"
e2e_start -C "$dir" -o "$dir/sim.log" sim /usr/local/orvix/bin/orvshell -c "$dir/$file" \
  -SID "$sid" -DISPATCHER http://127.0.0.1:8250
e2e_wait_port 8090
e2e_assert_eq "$sid" "$(curl -sS --max-time 5 http://127.0.0.1:8090/status | e2e_json 'r["SID"]')" \
  "SID on the status port"

# The dispatcher's request log shows the submission, the booking and the
# launcher's note that the job executes.
e2e_wait_line "$dir/sim.log" "told dispatcher SID $sid is executing"
requests=$(find "$state" -name '*.jsonl' | head -n 1)
[[ -n $requests ]] || e2e_fail "the dispatcher stand-in wrote no request log (*.jsonl) in $state"
for what in NewSimulation Book standin/executing; do
  [[ -n $(e2e_json_lines "$requests" "'$what' in json.dumps(r)") ]] ||
    e2e_fail "no $what request in $requests"
done

touch "$dir/finish"
e2e_wait_exit sim 20
e2e_assert_eq 0 "${E2E_STATUS[sim]}" "exit status of the launcher"
e2e_pass
