#!/usr/bin/env bash
# The vkc shell in a real terminal (tmux): banner width on a wide and a
# narrow terminal, colour on and off, prompt, commands, the history file,
# the arrow keys, Ctrl-C, Ctrl-D and the exit command.
#
# vkc keeps its history under the home directory recorded for the account,
# not under HOME. To keep the test off the real home directory, vkc runs in a
# private mount namespace whose /etc/passwd gives uid 0 (the caller, or the
# caller mapped to root) a temporary home; HOME points elsewhere, so the test
# also sees that the history does not follow HOME.
#
# Usage: vkc_shell_tmux.sh <path to vkc>. Exit 77 (skipped) when tmux or
# private namespaces are not available.
set -euo pipefail

vkc=$(realpath "$1")
export LC_ALL=C.UTF-8

command -v tmux >/dev/null || { echo "SKIP: tmux not installed"; exit 77; }
if [[ $(id -u) -eq 0 ]]; then ns=(unshare --mount); else ns=(unshare --user --map-root-user --mount); fi
"${ns[@]}" true 2>/dev/null || { echo "SKIP: no private mount namespace"; exit 77; }

tmp=$(mktemp -d /tmp/vkc-shell-XXXXXX)
sock="vkc-shell-$$"
cleanup() {
  tmux -L "$sock" kill-server 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

acct=$tmp/acct  # the account's home directory in the private user database
home=$tmp/home  # HOME
mkdir -p "$acct" "$home"
awk -F: -v OFS=: -v home="$acct" '$3 == 0 { $6 = home } { print }' /etc/passwd >"$tmp/passwd"

# run.sh <name> [VAR=value...]: vkc in the namespace; its exit status goes to
# rc.<name>, and the pane stays for inspection.
cat >"$tmp/run.sh" <<SCRIPT
#!/bin/sh
name=\$1; shift
# Ctrl-C reaches the whole foreground group: this shell must outlive it to
# record vkc's exit status (a handler, not an ignore, which vkc would inherit).
trap : INT
mount --bind "$tmp/passwd" /etc/passwd || { echo mount failed; exit 1; }
umask 022
cd "$tmp"
env HOME="$home" TERM=xterm-256color "\$@" "$vkc"
echo \$? >"$tmp/rc.\$name"
exec sleep 600
SCRIPT

screen() { tmux -L "$sock" capture-pane -p -J -t "$1"; }

fail() {
  echo "FAIL: $2"
  echo "--- screen of $1 ---"
  screen "$1" || true
  exit 1
}

# wait_for <session> <fixed text>: until the screen shows the text (10 s).
wait_for() {
  for _ in $(seq 100); do
    screen "$1" | grep -qF -- "$2" && return 0
    sleep 0.1
  done
  fail "$1" "timed out waiting for '$2'"
}

# wait_rc <name>: until vkc has ended; prints its exit status.
wait_rc() {
  for _ in $(seq 100); do
    [[ -s "$tmp/rc.$1" ]] && { cat "$tmp/rc.$1"; return 0; }
    sleep 0.1
  done
  fail "$1" "vkc did not end"
}

start() {  # start <name> <columns> [VAR=value...]
  local name=$1 cols=$2
  shift 2
  tmux -L "$sock" -f /dev/null new-session -d -s "$name" -x "$cols" -y 60 \
    "${ns[*]} sh $tmp/run.sh $name $*"
}

keys() { tmux -L "$sock" send-keys -t "$@"; }

# check_box <session>: the banner box is 84 columns wide (inner width 80),
# 16 lines, and the prompt follows it.
check_box() {
  local s=$1
  local box
  box=$(screen "$s" | sed -n '/^┌/,/^└/p')
  [[ $(wc -l <<<"$box") -eq 16 ]] || fail "$s" "banner box is not 16 lines"
  while IFS= read -r line; do
    [[ $(printf '%s' "$line" | wc -m) -eq 84 ]] || fail "$s" "box line not 84 wide: '$line'"
  done <<<"$box"
  grep -qF "│    ██╗   ██╗██╗  ██╗ ██████╗" <<<"$box" || fail "$s" "no block letters"
  grep -qF "│    Dispatcher: http://" <<<"$box" || fail "$s" "no dispatcher line"
  grep -qF "│    Working Dir: $tmp " <<<"$box" || fail "$s" "no working directory line"
  screen "$s" | grep -A1 '^└' | tail -1 | grep -qx 'vkc> ' || fail "$s" "prompt does not follow the box"
}

# --- 200 columns, colour on ---------------------------------------------
start wide 200
wait_for wide "vkc> "
check_box wide
tmux -L "$sock" capture-pane -p -e -t wide | grep -qF $'\e[34m┌' || fail wide "frame not blue"
tmux -L "$sock" capture-pane -p -e -t wide | grep -qF $'\e[36m   Dispatcher:' || fail wide "lines not cyan"

keys wide "help" Enter
wait_for wide "workers                       : show every worker's state"
[[ $(screen wide | sed -n '/^Available commands:$/,/^vkc> $/p' | wc -l) -eq 23 ]] ||
  fail wide "help is not a heading, 21 rows and a prompt"
keys wide "   " Enter
keys wide "info" Enter
keys wide "info" Enter
keys wide "BOGUS word" Enter
wait_for wide "Unknown command. Type 'help' for a list of commands."
[[ $(screen wide | grep -c '^       VKC version: ') -eq 2 ]] || fail wide "info did not run twice"
# The blank line printed nothing: its prompt comes right before "vkc> info".
screen wide | grep -B1 -m1 -x 'vkc> info' | head -1 | grep -qE '^vkc> *$' ||
  fail wide "a blank line printed something"

keys wide "partial"
keys wide C-c
wait_for wide "vkc> partial^C"
screen wide | grep -A1 -F 'vkc> partial^C' | tail -1 | grep -qx 'vkc> ' || fail wide "no new prompt after ^C"

keys wide Up Enter  # the last entry: BOGUS word
for _ in $(seq 50); do
  [[ $(screen wide | grep -c '^Unknown command') -eq 2 ]] && break
  sleep 0.1
done
[[ $(screen wide | grep -c '^Unknown command') -eq 2 ]] || fail wide "Up did not recall the last line"

want=$'help\ninfo\nBOGUS word'
[[ "$(cat "$acct/.vkc/history")" == "$want" ]] ||
  fail wide "history file is '$(cat "$acct/.vkc/history")'"
# Typed commands can hold credentials: the history is the user's alone.
[[ $(stat -c %a "$acct/.vkc") == 755 && $(stat -c %a "$acct/.vkc/history") == 600 ]] ||
  fail wide "history permissions $(stat -c %a "$acct/.vkc") $(stat -c %a "$acct/.vkc/history")"
[[ ! -e "$home/.vkc" ]] || fail wide "history went to HOME"

# Ctrl-C while a command waits on a dispatcher that accepts and never
# answers cancels the command, and the shell goes on.
python3 - "$tmp/silent" <<'PY' &
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
open(sys.argv[1] + ".port", "w").write(str(s.getsockname()[1]))
conn, _ = s.accept()
open(sys.argv[1] + ".accepted", "w").close()
time.sleep(600)
PY
silent_pid=$!
for _ in $(seq 100); do [[ -s "$tmp/silent.port" ]] && break; sleep 0.1; done
keys wide "disp http://127.0.0.1:$(cat "$tmp/silent.port")/" Enter
wait_for wide "Dispatcher URL set to: http://127.0.0.1:"
keys wide "list" Enter
for _ in $(seq 100); do [[ -e "$tmp/silent.accepted" ]] && break; sleep 0.1; done
[[ -e "$tmp/silent.accepted" ]] || fail wide "list never reached the dispatcher"
keys wide C-c
wait_for wide "cancelled"
for _ in $(seq 50); do
  [[ $(screen wide | grep -v '^$' | tail -1) == "vkc> " ]] && break
  sleep 0.1
done
[[ $(screen wide | grep -v '^$' | tail -1) == "vkc> " ]] || fail wide "no prompt after a cancelled command"
[[ ! -s "$tmp/rc.wide" ]] || fail wide "Ctrl-C during a command ended the shell"
kill "$silent_pid" 2>/dev/null || true

keys wide C-d
[[ $(wait_rc wide) == 0 ]] || fail wide "Ctrl-D exit status"
screen wide | grep -qx 'vkc> exit' || fail wide "Ctrl-D did not show exit after the prompt"

# --- 80 columns, NO_COLOR, history from the first session -----------------
start narrow 80 NO_COLOR=1
wait_for narrow "vkc> "
check_box narrow
if tmux -L "$sock" capture-pane -p -e -t narrow | grep -q $'\e\\[3[46]m'; then
  fail narrow "colour despite NO_COLOR"
fi
keys narrow Up
wait_for narrow "vkc> list"
keys narrow C-u "exit" Enter
[[ $(wait_rc narrow) == 0 ]] || fail narrow "exit status of the exit command"
want=$'help\ninfo\nBOGUS word\ndisp http://127.0.0.1:'"$(cat "$tmp/silent.port")"$'/\nlist\nexit'
[[ "$(cat "$acct/.vkc/history")" == "$want" ]] ||
  fail narrow "history file after exit is '$(cat "$acct/.vkc/history")'"

echo "PASS"
