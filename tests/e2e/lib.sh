# shellcheck shell=bash
# The end-to-end harness: sourced by every scenario script.
#
#   #!/usr/bin/env bash
#   source "$(dirname "$0")/lib.sh"
#   e2e_setup "$@"          # arguments: NAME=PATH of each built program
#   ...                     # the scenario, inside private namespaces
#   e2e_pass
#
# e2e_setup runs the script a second time inside new network, mount and
# process namespaces (unshare) and returns only there. Inside, loopback is
# up and private, /usr/local/orvix and /var/lib/vexd are empty tmpfs,
# /etc/machine-id is a generated one, TMPDIR and HOME point into the
# scenario's temp folder $E2E_DIR, and the working directory is $E2E_DIR.
# The fixed ports of the system are the scenario's own, so scenarios run in
# parallel. Every process of the scenario dies with it: the helpers stop
# what they started, and leaving the process namespace kills the rest
# (simulators in process groups of their own included).
#
# Outside, the first run makes $E2E_DIR, checks afterwards that nothing on
# the host changed, prints the scenario's logs when it failed, and removes
# $E2E_DIR (kept when VELK_E2E_KEEP is set). The logs it prints are the
# files named *.log anywhere in $E2E_DIR. Exit status 77 means skipped:
# private namespaces need root.
#
# Every wait has a deadline in seconds and fails the scenario when it runs
# out. Failures name what was awaited.

set -Eeuo pipefail

declare -A E2E_BIN=()     # program name -> path, from the arguments
declare -A E2E_PID=()     # started name -> pid, while it may run
declare -A E2E_STATUS=()  # started name -> exit status, once ended
E2E_NAME=$(basename "$0" .sh)
_E2E_OVERLAYS=0

e2e_setup() {
  local arg
  for arg in "$@"; do
    [[ $arg == *=* ]] || { echo "e2e: argument is not NAME=PATH: $arg" >&2; exit 2; }
    E2E_BIN[${arg%%=*}]=${arg#*=}
  done
  if [[ -z ${VELK_E2E_INSIDE:-} ]]; then
    _e2e_outer "$@"
  fi
  _e2e_inner
}

# The path of the built program NAME (as passed by CTest).
e2e_bin() {
  local path=${E2E_BIN[$1]:-}
  [[ -n $path ]] || e2e_fail "no program $1 among the scenario's arguments"
  [[ -x $path ]] || e2e_fail "program $1 is not built: $path"
  printf '%s\n' "$path"
}

e2e_fail() {
  echo "e2e: FAIL $E2E_NAME: $*" >&2
  exit 1
}

e2e_pass() {
  echo "e2e: PASS $E2E_NAME"
  exit 0
}

e2e_assert_eq() {  # EXPECTED ACTUAL WHAT
  [[ $1 == "$2" ]] || e2e_fail "$3: expected '$1', got '$2'"
}

e2e_assert_grep() {  # FILE TEXT: FILE holds a line containing TEXT
  grep -qF -- "$2" "$1" || e2e_fail "$1 holds no line with '$2'"
}

e2e_assert_no_grep() {  # FILE TEXT
  ! grep -qF -- "$2" "$1" || e2e_fail "$1 holds a line with '$2'"
}

# e2e_start [-C DIR] [-o FILE] NAME COMMAND [ARG...]
# Starts COMMAND in the background under NAME, in DIR (default: the current
# folder), standard input from /dev/null, standard output and error appended
# to FILE (default $E2E_DIR/logs/NAME.log).
e2e_start() {
  local dir=. log=""
  while [[ $# -gt 0 && ($1 == -C || $1 == -o) ]]; do
    if [[ $1 == -C ]]; then dir=$2; else log=$2; fi
    shift 2
  done
  local name=$1
  shift
  [[ -z ${E2E_PID[$name]:-} ]] || e2e_fail "e2e_start: $name is already running"
  log=${log:-$E2E_DIR/logs/$name.log}
  (cd "$dir" && exec "$@") </dev/null >>"$log" 2>&1 &
  E2E_PID[$name]=$!
  unset "E2E_STATUS[$name]"
}

e2e_pid() { printf '%s\n' "${E2E_PID[$1]:?e2e_pid: $1 was not started}"; }

# e2e_stop NAME [SECONDS]: SIGTERM, then SIGKILL when NAME still runs after
# SECONDS (default 10). Its exit status is then in E2E_STATUS[NAME].
e2e_stop() {
  local name=$1 secs=${2:-10}
  local pid=${E2E_PID[$name]:?e2e_stop: $name was not started}
  kill -TERM "$pid" 2>/dev/null || true
  if ! _e2e_poll "$secs" _e2e_gone "$pid"; then
    echo "e2e: $name ignored SIGTERM for ${secs}s; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  _e2e_reap "$name"
}

# e2e_wait_exit NAME [SECONDS]: waits for NAME to end by itself (default
# 30 s); its exit status is then in E2E_STATUS[NAME]. Not in a $(...): the
# process is a child of the scenario's shell only.
e2e_wait_exit() {
  local name=$1 secs=${2:-30}
  local pid=${E2E_PID[$name]:?e2e_wait_exit: $name was not started}
  _e2e_poll "$secs" _e2e_gone "$pid" || e2e_fail "$name still runs after ${secs}s"
  _e2e_reap "$name"
}

# e2e_wait_until SECONDS WHAT COMMAND [ARG...]: runs COMMAND every 0.1 s
# until it succeeds; fails the scenario with WHAT after SECONDS.
e2e_wait_until() {
  local secs=$1 what=$2
  shift 2
  _e2e_poll "$secs" "$@" || e2e_fail "timed out after ${secs}s waiting for $what"
}

# e2e_wait_line FILE TEXT [SECONDS]: until FILE holds a line containing TEXT
# (default 20 s).
e2e_wait_line() {
  e2e_wait_until "${3:-20}" "'$2' in $1" grep -qF -- "$2" "$1"
}

# e2e_wait_port PORT [SECONDS] [HOST]: until a TCP connect to HOST:PORT
# (default 127.0.0.1) succeeds (default 20 s).
e2e_wait_port() {
  e2e_wait_until "${2:-20}" "a listener on ${3:-127.0.0.1}:$1" e2e_port_open "$1" "${3:-127.0.0.1}"
}

# e2e_wait_port_closed PORT [SECONDS] [HOST]: until connects are refused.
e2e_wait_port_closed() {
  e2e_wait_until "${2:-10}" "${3:-127.0.0.1}:$1 to close" _e2e_port_closed "$1" "${3:-127.0.0.1}"
}

e2e_port_open() {  # PORT [HOST]: one connect attempt, bounded to 2 s
  # shellcheck disable=SC2016  # expanded by the inner bash
  timeout 2 bash -c 'exec 3<>"/dev/tcp/$1/$0"' "$1" "${2:-127.0.0.1}" 2>/dev/null
}

# e2e_json EXPR: reads one JSON document from standard input and prints the
# Python expression EXPR over it (the document is r; the modules json and re
# are at hand): texts bare, anything else as compact JSON. Example: curl -s URL | e2e_json 'r["SID"]'
e2e_json() {
  python3 -c '
import json, re, sys
r = json.load(sys.stdin)
v = eval("(" + sys.argv[1] + "\n)", {"r": r, "json": json, "re": re})
print(v if isinstance(v, str) else json.dumps(v, separators=(",", ":")))
' "$1"
}

# e2e_json_lines FILE [PREDICATE]: prints, as compact JSON, each record of
# the JSON-lines FILE (the dispatcher stand-in's request log) for which the
# Python expression PREDICATE over the record r holds (default: all); json
# and re are at hand.
# Example: e2e_json_lines "$log" 'r.get("Command") == "Book"' | wc -l
e2e_json_lines() {
  python3 -c '
import json, re, sys
with open(sys.argv[1]) as f:
    for line in f:
        if line.strip():
            r = json.loads(line)
            if eval("(" + sys.argv[2] + "\n)", {"r": r, "json": json, "re": re}):
                print(json.dumps(r, separators=(",", ":")))
' "$1" "${2:-True}"
}

# e2e_split_multipart BODY CONTENT_TYPE OUTDIR: splits the multipart BODY
# file (CONTENT_TYPE is the reply's header, with its boundary) into
# OUTDIR/<n>.<field name>, n counting from 1, and prints one line per part in
# order: "<field name> <file name or ->".
e2e_split_multipart() {
  mkdir -p "$3"
  python3 -c '
import email.parser, email.policy, os, sys
body, ctype, out = sys.argv[1:4]
with open(body, "rb") as f:
    raw = b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + f.read()
msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(raw)
if not msg.is_multipart():
    sys.exit("not a multipart body: " + ctype)
for n, part in enumerate(msg.iter_parts(), 1):
    name = part.get_param("name", header="content-disposition") or ""
    with open(os.path.join(out, "%d.%s" % (n, name)), "wb") as f:
        f.write(part.get_payload(decode=True) or b"")
    print(name, part.get_filename() or "-")
' "$1" "$2" "$3"
}

# e2e_install_standins VERSION [PREFIX]: installs the built simulator
# stand-ins as version VERSION into PREFIX (default /usr/local/orvix, the
# scenario's private copy).
e2e_install_standins() {
  local version=$1 prefix=${2:-/usr/local/orvix}
  local from
  from=$(dirname "$(e2e_bin orvshell)")
  "$from/install-standins.sh" "$prefix" "$version" "$from" >>"$E2E_DIR/logs/install.log" 2>&1 ||
    e2e_fail "install-standins.sh $prefix $version failed (logs/install.log)"
}

# e2e_private_account_home: gives the root account a home directory inside
# the scenario ($E2E_DIR/acct) through a private copy of /etc/passwd, so
# programs that write under the account's home (vkc's shell history) leave
# the host's untouched.
e2e_private_account_home() {
  mkdir -p "$E2E_DIR/acct"
  awk -F: -v OFS=: -v home="$E2E_DIR/acct" '$3 == 0 { $6 = home } { print }' /etc/passwd \
    >"$E2E_DIR/passwd"
  mount --bind "$E2E_DIR/passwd" /etc/passwd
}

# e2e_private_dir PATH: an empty tmpfs at PATH, seen by this scenario only.
# A missing PATH is made in an overlay over its nearest existing parent,
# whose changes land in $E2E_DIR, so the host stays as it was.
e2e_private_dir() {
  local path=$1
  if [[ ! -d $path ]]; then
    local parent=$path
    while [[ ! -d $parent ]]; do parent=$(dirname "$parent"); done
    _e2e_overlay "$parent"
    mkdir -p "$path"
  fi
  mount -t tmpfs -o mode=0755 velk-e2e "$path"
}

# --- internals ---

_e2e_outer() {
  if ! unshare --net --mount --pid --fork --mount-proc true 2>/dev/null; then
    echo "e2e: SKIP $E2E_NAME: private namespaces (unshare) need root" >&2
    exit 77
  fi
  local dir rc=0
  dir=$(mktemp -d "${TMPDIR:-/tmp}/velk-e2e-$E2E_NAME.XXXXXX")
  mkdir -p "$dir/logs"
  touch "$dir/.begin"
  local before
  before=$(_e2e_host_state)
  VELK_E2E_INSIDE=1 E2E_DIR=$dir \
    unshare --net --mount --pid --fork --mount-proc --kill-child -- bash "$0" "$@" || rc=$?
  local changed
  changed=$(_e2e_host_changes "$dir/.begin")
  if [[ $before != "$(_e2e_host_state)" || -n $changed ]]; then
    echo "e2e: FAIL $E2E_NAME: the host changed:" >&2
    echo "${changed:-/etc/machine-id, /usr/local/orvix or /var/lib/vexd}" >&2
    rc=1
  fi
  if ((rc != 0 && rc != 77)); then
    local log
    while IFS= read -r log; do
      echo "----- ${log#"$dir"/} (last 40 lines)" >&2
      tail -n 40 "$log" >&2
    done < <(find "$dir" -path "$dir/overlay" -prune -o -type f -name '*.log' -print | sort)
  fi
  if [[ -n ${VELK_E2E_KEEP:-} ]]; then
    echo "e2e: kept $dir" >&2
  else
    rm -rf "$dir"
  fi
  exit "$rc"
}

# What changed since the file $1 was made, where the system writes on a real
# machine (/usr/local/orvix, /var/lib/vexd, /etc/machine-id) or a leak of the
# scenario would land: the parents of those paths and the folder CTest runs
# the scenario in.
_e2e_host_changes() {
  {
    find /usr/local -maxdepth 3 -xdev -newer "$1"
    find /etc /var/lib "$PWD" -maxdepth 1 -xdev -newer "$1" -not -name .git
  } 2>/dev/null | head -n 20 || true
}

_e2e_host_state() {
  local p
  for p in /usr/local/orvix /var/lib/vexd; do [[ -e $p ]] && echo "$p exists"; done
  sha256sum /etc/machine-id 2>/dev/null || true
}

_e2e_inner() {
  cd "$E2E_DIR"
  mkdir -p logs tmp home
  export TMPDIR=$E2E_DIR/tmp HOME=$E2E_DIR/home
  _e2e_close_inherited_fds
  trap _e2e_cleanup EXIT
  trap '_e2e_on_error $LINENO "$BASH_COMMAND"' ERR
  ip link set lo up
  e2e_private_dir /usr/local/orvix
  e2e_private_dir /var/lib/vexd
  E2E_MACHINE_ID=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  printf '%s\n' "$E2E_MACHINE_ID" >"$E2E_DIR/machine-id"
  [[ -e /etc/machine-id ]] || { _e2e_overlay /etc && touch /etc/machine-id; }
  mount --bind "$E2E_DIR/machine-id" /etc/machine-id
  echo "e2e: $E2E_NAME in $E2E_DIR (machine-id $E2E_MACHINE_ID)"
}

# Whatever descriptors the test runner left open would otherwise reach every
# program started here, and a check for leaked descriptors would see them.
_e2e_close_inherited_fds() {
  local fd
  for fd in "/proc/$$/fd/"*; do
    fd=${fd##*/}
    ((fd > 2 && fd != 255)) || continue
    eval "exec $fd>&-" 2>/dev/null || true
  done
}

# Reports the first failing command of this shell; the ERR trap fires again
# in every calling function on the way out.
_e2e_on_error() {
  [[ -z ${_E2E_ERROR_SHOWN:-} ]] || return 0
  _E2E_ERROR_SHOWN=1
  echo "e2e: FAIL $E2E_NAME: line $1: ${2%%$'\n'*}" >&2
}

_e2e_overlay() {
  local dir=$1 layer
  _E2E_OVERLAYS=$((_E2E_OVERLAYS + 1))
  layer=$E2E_DIR/overlay/$_E2E_OVERLAYS
  mkdir -p "$layer/upper" "$layer/work"
  mount -t overlay velk-e2e-overlay -o "lowerdir=$dir,upperdir=$layer/upper,workdir=$layer/work" \
    "$dir"
}

_e2e_cleanup() {
  local name
  for name in "${!E2E_PID[@]}"; do kill -TERM "${E2E_PID[$name]}" 2>/dev/null || true; done
  for name in "${!E2E_PID[@]}"; do
    _e2e_poll 5 _e2e_gone "${E2E_PID[$name]}" || kill -KILL "${E2E_PID[$name]}" 2>/dev/null || true
  done
}

_e2e_now_us() { echo "${EPOCHREALTIME/./}"; }

# _e2e_poll SECONDS COMMAND [ARG...]: true once COMMAND succeeds, false when
# SECONDS pass first.
_e2e_poll() {
  local end=$(($(_e2e_now_us) + $1 * 1000000))
  shift
  until "$@"; do
    (($(_e2e_now_us) < end)) || return 1
    sleep 0.1
  done
}

_e2e_gone() {  # PID: no such process, or only its zombie
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  [[ ${stat%% *} == Z ]]
}

_e2e_port_closed() { ! e2e_port_open "$@"; }

_e2e_reap() {
  local rc=0
  wait "${E2E_PID[$1]}" 2>/dev/null || rc=$?
  # shellcheck disable=SC2034  # read by the scenarios
  E2E_STATUS[$1]=$rc
  unset "E2E_PID[$1]"
}
