#!/usr/bin/env bash
# vkc against the dispatcher stand-in, as separate processes: one-shot
# commands from the options and the settings file, the shell reading
# commands from a pipe, and the failure messages of a dispatcher that
# misbehaves or is gone and of a vexd that is not running.
source "$(dirname "$0")/lib.sh"
e2e_setup "$@"

vkc=$(e2e_bin vkc)
state=$E2E_DIR/dispatcher
mkdir -p "$state"
e2e_start dispatcher "$(e2e_bin dispatcher_standin)" -listen 127.0.0.1:8250 -state "$state"
e2e_wait_port 8250

e2e_private_account_home
acct=$E2E_DIR/acct
user=$(id -un)

echo "{ DispatcherHost: 'http://127.0.0.1:8250/' }" >"$HOME/.vkcrc"

# run NAME ARGS...: vkc's standard output in NAME.out; it must exit 0.
run() {
  local name=$1
  shift
  "$vkc" "$@" >"$name.out" 2>"$name.err" || e2e_fail "vkc $* exited $? ($(cat "$name.err"))"
}

name="vkc-${E2E_DIR##*.}.json5"  # also the name get-config writes in /tmp
trap 'rm -f "/tmp/$name"' EXIT
echo "{ SimulationName: 'first job' }" >"$name"
echo "{ SimulationName: 'default file' }" >config.json5

run add1 -action add -file "$name"
e2e_assert_eq 'Add Job Response: {"Status":"success","Message":"simulation queued","SID":1}' \
  "$(cat add1.out)" "add with -file"
run add2 -action add  # config.json5 from the working directory
e2e_assert_grep add2.out '"SID":2'
# The usage asked for is the answer: standard output, exit status 0; a bad
# command line puts it on standard error with exit status 2. --version is -v.
for help in -h --help -help; do
  run "usage$help" "$help"
  e2e_assert_eq "Usage of " "$(head -c 9 "usage$help.out")" "vkc $help on standard output"
  e2e_assert_grep "usage$help.out" "  -action string"
  e2e_assert_eq "" "$(cat "usage$help.err")" "standard error of vkc $help"
done
rc=0
"$vkc" -bogus >bogus.out 2>bogus.err || rc=$?
e2e_assert_eq "2 " "$rc $(cat bogus.out)" "exit status and standard output of an unknown option"
e2e_assert_grep bogus.err "unknown option -bogus"
e2e_assert_grep bogus.err "Usage of "
run version -v
run longversion --version
e2e_assert_grep version.out "Velk Vkc version: "
e2e_assert_eq "$(cat version.out)" "$(cat longversion.out)" "--version as -v"

run sidopt -action sid -sid 5
e2e_assert_eq "sid requires 1 argument(s)." "$(cat sidopt.out)" "-action sid -sid 5"
run upper -action LIST
e2e_assert_eq "" "$(cat upper.out)" "-action LIST"

run list1 -action list
e2e_assert_eq 6 "$(wc -l <list1.out)" "lines of the listing with two jobs"
e2e_assert_grep list1.out "│1  │0  │Qd│$(printf '%-11.11s' "$user")│$(printf '%-35s' "$name")│"
e2e_assert_grep list1.out "│first job"
e2e_assert_grep list1.out "│2  │0  │Qd│"
e2e_assert_grep list1.out "│config.json5 "

# -json: one document on standard output, for scripts.
run jlist -json -action list
e2e_assert_eq 1 "$(wc -l <jlist.out)" "lines of the JSON listing"
e2e_assert_eq '"active" [1,2] ["Queued","Queued"] ["first job","default file"]' \
  "$(e2e_json 'json.dumps(r["queue"]) + " " + " ".join(json.dumps([j[k] for j in r["jobs"]],
     separators=(",", ":")) for k in ("sid", "state_name", "name"))' <jlist.out)" "JSON listing"
# Times are RFC 3339: each created time reads back as an instant with a zone.
e2e_assert_eq "True" "$(e2e_json 'str(all(__import__("datetime").datetime.fromisoformat(j["created"]).utcoffset()
  is not None and j["estimate"] is None for j in r["jobs"]))' <jlist.out)" "JSON listing times"
run jsid -json -action sid -sid 1
e2e_assert_eq "1 Qd $user $name" \
  "$(e2e_json '" ".join(str(r[k]) for k in ("sid", "state_code", "username", "file"))' <jsid.out)" \
  "JSON of one job"
run jdone -json -action done
e2e_assert_eq '{"queue":"completed","jobs":[]}' "$(cat jdone.out)" "JSON of the completed queue"
run jerr -json -action err
e2e_assert_eq '{"queue":"error","jobs":[]}' "$(cat jerr.out)" "JSON of the error queue"
run jadd -json -action add -file "$name"  # one document instead of "Add Job Response: ..."
e2e_assert_eq '{"sid":3,"status":"success","message":"simulation queued"}' "$(cat jadd.out)" \
  "JSON of an added job"
e2e_assert_eq "" "$(cat jadd.err)" "standard error of a JSON add"
rc=0
"$vkc" -json -action add -file missing.json5 >jaddmissing.out 2>jaddmissing.err || rc=$?
e2e_assert_eq "1 " "$rc $(cat jaddmissing.out)" "exit status and output of a JSON add of a missing file"
e2e_assert_grep jaddmissing.err "Error reading config file: "
run jinfo -json -action info  # other commands print as always
e2e_assert_grep jinfo.out "http://127.0.0.1:8250/"
"$vkc" -action delete -sid 3 >/dev/null

# The shell, fed from a pipe.
printf 'sid 1\npriority 1 7\n2 3\nredo 2\ngc 1\nbogus\n\nlist\n' | "$vkc" >shell.out 2>shell.err ||
  e2e_fail "the shell exited $?"
e2e_assert_grep shell.out "┃         SID: 1 "
e2e_assert_grep shell.out "┃        Name: first job "
e2e_assert_grep shell.out "┃       State: Queued "
e2e_assert_grep shell.out "┃         SID: 2 "  # the bare number
e2e_assert_grep shell.out "SID 2: "
e2e_assert_grep shell.out "Created file: /tmp/$name"
e2e_assert_grep shell.out "Unknown command. Type 'help' for a list of commands."
e2e_assert_grep shell.err "This config file was written to: /tmp/$name"
cmp -s "/tmp/$name" "$name" || e2e_fail "get-config saved other bytes than were added"
e2e_assert_grep shell.out "│1  │7  │Qd│"
e2e_assert_eq $'sid 1\npriority 1 7\n2 3\nredo 2\ngc 1\nbogus\nlist' "$(cat "$acct/.vkc/history")" \
  "history file"
[[ ! -e $HOME/.vkc ]] || e2e_fail "the history went to HOME instead of the account's home"

run delete -action delete -sid 2
e2e_assert_eq "SID 2: deleted" "$(sed -n 1p delete.out)" "delete reply line"
run list2 -action list
e2e_assert_no_grep list2.out "│2  │"

# What the dispatcher received: the user's name and a null Data for lists.
log=$state/requests.jsonl
lists=$(e2e_json_lines "$log" "r.get('command') == 'GetActiveQueue'" | wc -l)
e2e_assert_eq 4 "$lists" "GetActiveQueue requests (three listings and the JSON one)"
bad=$(e2e_json_lines "$log" \
  "r.get('command') == 'GetActiveQueue' and (r['body']['Data'] is not None or r['username'] != '$user')")
e2e_assert_eq "" "$bad" "GetActiveQueue requests with a payload or another user"

# -d wins over the settings file.
run wrongd -d http://127.0.0.1:8259 -action list
e2e_assert_grep wrongd.out "Error sending request: "
e2e_assert_grep wrongd.out "connect: connection refused"
e2e_assert_eq "No jobs found" "$(tail -n 1 wrongd.out)" "list from a dispatcher that is not there"

# -json failures: nothing on standard output, the messages on standard
# error, exit status 1.
rc=0
"$vkc" -json -d http://127.0.0.1:8259 -action list >jwrongd.out 2>jwrongd.err || rc=$?
e2e_assert_eq 1 "$rc" "exit status of a JSON listing without a dispatcher"
e2e_assert_eq "" "$(cat jwrongd.out)" "standard output of a failed JSON listing"
e2e_assert_grep jwrongd.err "connect: connection refused"
e2e_assert_eq "No jobs found" "$(tail -n 1 jwrongd.err)" "last line of a failed JSON listing"
rc=0
"$vkc" -json -action sid -sid 99 >jnosid.out 2>jnosid.err || rc=$?
e2e_assert_eq "1 " "$rc $(cat jnosid.out)" "exit status and output for an unknown job"
e2e_assert_grep jnosid.err "Error: Response status: "

# A misbehaving dispatcher.
curl -sS --max-time 5 -o /dev/null -d '{"GetActiveQueue":"503","GetSID":"textplain"}' \
  http://127.0.0.1:8250/standin/behaviour
run busy -action list
e2e_assert_eq $'Received non-OK HTTP status: 503 Service Unavailable\nNo jobs found' \
  "$(cat busy.out)" "list from a dispatcher answering 503"

# No vexd on this machine: a message without a line break, exit status 0.
run novexd -action ss
e2e_assert_eq "Failed to contact vexd @ http://localhost:8251/Status: " \
  "$(head -c 55 novexd.out)" "status without a daemon"
[[ $(tail -c 1 novexd.out | od -An -c | tr -d ' ') != '\n' ]] || e2e_fail "line break after the message"

rc=0
"$vkc" -json -action ss >jnovexd.out 2>jnovexd.err || rc=$?
e2e_assert_eq "1 " "$rc $(cat jnovexd.out)" "exit status and output of JSON status without a daemon"
e2e_assert_grep jnovexd.err "Failed to contact vexd @ http://localhost:8251/Status: "

e2e_stop dispatcher
e2e_pass
